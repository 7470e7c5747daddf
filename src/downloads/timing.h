// The download manager's durations. Tests may shorten them; the program and the benchmarks use these.
#pragma once

#include <chrono>

namespace zerny::downloads {

struct DownloadTiming {
    // Bounds the wait for the connection and the response, and every stretch of the body without data.
    std::chrono::milliseconds transfer_limit{30000};
    // Least time between two progress reports of one download.
    std::chrono::milliseconds progress_interval{250};
};

} // namespace zerny::downloads
