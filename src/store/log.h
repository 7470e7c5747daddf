// The program's one log: "viewer-ui.log" in the folder "logs" of the configuration folder, one
// "[unix.S.mmm] message" line per call, moved to "viewer-ui.log.1" once it reaches 5 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zerny::store {

inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;

// Appends one line to the log. Never fails and never throws: problems of the log itself go to
// standard error as "[viewer-ui] ..." lines. Safe from any thread; lines never interleave, and a
// line is in the file whole or not at all (a full disk), also beside other copies of the program
// writing the same log; of the copies that find it full at once, one moves it aside.
// The file stays open between lines (a line costs an lstat and a write); a log file that was
// removed, renamed or replaced meanwhile, or a removed log folder, is noticed before the line and
// made afresh, and the size that decides the rotation is read from the file at its name.
void append_log_line(std::string_view message);

// viewer_config_dir() / "logs" / "viewer-ui.log" (creates the configuration folder, not the logs
// one); empty without a home folder.
std::filesystem::path viewer_log_path();

// "unix.{seconds}.{milliseconds:03}"; a time before the epoch gives "unix.0.000".
std::string log_time_stamp(std::chrono::system_clock::time_point when);

} // namespace zerny::store
