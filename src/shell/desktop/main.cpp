// zerny-viewer: the desktop program.
#include <csignal>
#include <cstdio>

#include "shell/desktop/run_viewer_app.h"

int main(int argc, char** argv) {
    // A closed standard error or a browser connection that went away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    auto started = zerny::shell::run_viewer_app(argc, argv);
    std::fprintf(stderr, "Zerny Viewer 启动失败: %s\n", started.error().text().c_str());
    return 1;
}
