// Writes lines to the program's log as fast as it can, as a copy of the program under load does:
//   zerny-log-writer TAG LINES PAD
// writes LINES lines "writer=TAG line=I " followed by PAD times 'x', I counting from 0. The log is
// the one of the configuration folder that the environment names (XDG_CONFIG_HOME).
#include <cstdlib>
#include <cstdio>
#include <string>

#include "store/log.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: zerny-log-writer TAG LINES PAD\n", stderr);
        return 2;
    }
    const std::string tag = argv[1];
    const long lines = std::strtol(argv[2], nullptr, 10);
    const std::string pad(static_cast<std::size_t>(std::strtol(argv[3], nullptr, 10)), 'x');
    for (long i = 0; i < lines; ++i)
        zerny::store::append_log_line("writer=" + tag + " line=" + std::to_string(i) + " " + pad);
    return 0;
}
