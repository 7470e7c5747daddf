// zerny-viewer: the desktop program.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/desktop/run_viewer_app.h"

int main(int argc, char** argv) {
    // Before anything else: the links' pairing codes leave the readable command line.
    std::vector<std::string> arguments(argv, argv + argc);
    zerny::shell::blank_link_arguments(argc, argv);
    // A closed standard error or a browser connection that went away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    auto started = zerny::shell::run_viewer_app(std::move(arguments));
    std::fprintf(stderr, "Zerny Viewer 启动失败: %s\n", started.error().text().c_str());
    return 1;
}
