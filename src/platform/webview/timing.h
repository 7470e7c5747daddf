// The web view's durations. Tests may shorten them; the program uses these.
#pragma once

#include <chrono>

namespace zerny::platform::webview {

struct WebViewTiming {
    // A hidden window keeps its page this long before it is released.
    std::chrono::milliseconds page_release_grace{1000};
    // A page may take this long to run an empty script before it counts as stuck.
    std::chrono::milliseconds page_answer_limit{5000};
    // How often an open script dialog looks whether its host's session still serves the frame's
    // port: a dialog of a host that is gone closes within this.
    std::chrono::milliseconds dialog_host_check{250};
    // How often the program looks at its web view processes' memory (their resident sizes, which
    // is cheap): a page that grows fast gets at most this long past the limit.
    std::chrono::milliseconds memory_poll{1000};
    // A web process the program ended for its memory reports itself as crashed within this long:
    // a crash reported until then counts as that end.
    std::chrono::milliseconds memory_end_report{10000};
    // Quitting waits at most this long for WebKit to confirm the cancels of running downloads,
    // looking again after this pause whenever the main loop has nothing to do.
    std::chrono::milliseconds download_cancel_wait{2000};
    std::chrono::milliseconds download_cancel_poll{5};
};

}  // namespace zerny::platform::webview
