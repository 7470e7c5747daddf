/*
 * Prints the stored viewer preferences as one JSON line, then the log file's path; any argument
 * makes it print usage and return 2 instead.
 */
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "store/log.h"
#include "store/preferences.h"

namespace zerny::cli {

int run_preferences(Arguments args) {
    if (!args.empty()) {
        std::cerr << "usage: zerny-viewer-cli preferences\n";
        return 2;
    }
    std::cout << store::viewer_preferences_to_json(store::load_viewer_preferences()) << '\n';
    std::cout << "log: " << store::viewer_log_path().string() << '\n';
    return 0;
}

} // namespace zerny::cli
