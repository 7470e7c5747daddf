// zerny-viewer-cli: runs one subcommand of the viewer from the command line.
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "commands.h"

namespace {

struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(zerny::cli::Arguments);
};

// Every subcommand, one line each.
constexpr Command kCommands[] = {
    {"preferences", "print the preferences view and where the log is written", zerny::cli::run_preferences},
    {"connect", "connect to a host from its pairing code and serve its pages until interrupted", zerny::cli::run_connect},
};

int usage() {
    std::cerr << "usage: zerny-viewer-cli <command> [arguments]\n\ncommands:\n";
    for (const auto& c : kCommands) std::cerr << "  " << c.name << "  " << c.summary << '\n';
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // A closed standard error or a peer that went away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    std::string_view name = argv[1];
    std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto& c : kCommands)
        if (c.name == name) return c.run(args);
    std::cerr << "zerny-viewer-cli: unknown command \"" << name << "\"\n";
    return usage();
}
