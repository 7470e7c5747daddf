#include "session/engine_log.h"

#include <cstdio>
#include <string>

namespace zerny::session {

void stderr_line(std::string_view text) {
    std::string line = "[viewer-ui] ";
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace zerny::session
