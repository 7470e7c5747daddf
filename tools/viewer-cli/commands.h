// The subcommands of zerny-viewer-cli. A subcommand is a function taking the arguments after its name
// and returning the process's exit status; it is declared here, defined in its own source file and
// listed in the table of main.cpp.
#pragma once

#include <span>
#include <string_view>

namespace zerny::cli {

using Arguments = std::span<const std::string_view>;

// Prints the preferences view as the pages get it, and where the log is written.
int run_preferences(Arguments args);

// Connects to a host from its pairing code and serves its pages on the local proxy until interrupted.
int run_connect(Arguments args);

} // namespace zerny::cli
