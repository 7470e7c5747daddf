// Helpers for the engine's tests: the shared pool and the log's lines.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "pool.h"
#include "store/log.h"

namespace zerny::session::test {

using zerny::test::Pool;

// The messages of the log's lines, without their time stamps.
inline std::vector<std::string> log_messages() {
    std::ifstream in(store::viewer_log_path());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find("] ");
        out.push_back(space == std::string::npos ? line : line.substr(space + 2));
    }
    return out;
}

inline bool log_has(const std::string& message) {
    for (const auto& m : log_messages())
        if (m == message) return true;
    return false;
}

inline bool log_has_prefix(const std::string& prefix) {
    for (const auto& m : log_messages())
        if (m.rfind(prefix, 0) == 0) return true;
    return false;
}

// The messages that start with one of `prefixes`, in log order.
inline std::vector<std::string> log_messages_starting(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& m : log_messages())
        for (const auto& p : prefixes)
            if (m.rfind(p, 0) == 0) {
                out.push_back(m);
                break;
            }
    return out;
}

} // namespace zerny::session::test
