// Every duration of the connection engine in one place. The defaults are the program's values; tests
// shorten them, benchmarks never do.
#pragma once

#include <chrono>

namespace zerny::session {

using namespace std::chrono_literals;

struct SessionTiming {
    // Connect sequence
    std::chrono::nanoseconds attempt_deadline = 55s;      // whole connect attempt, all network steps
    std::chrono::nanoseconds discovering_pause = 250ms;   // lets a LAN beacon arrive before the dial
    // Tunnel
    std::chrono::nanoseconds dial_limit = 40s;            // one dial, handshakes included
    std::chrono::nanoseconds health_reply_limit = 10s;    // health reply, counted after the request
    std::chrono::nanoseconds auth_bound = 10s;            // auth exchange where no deadline applies
    std::chrono::nanoseconds keep_alive_interval = 10s;   // QUIC PING on a connection idle this long
    std::chrono::nanoseconds transport_idle_timeout = 30s;  // QUIC silence that ends a connection (a
                                                          // silent dial path is tried afresh)
    // Local proxy
    std::chrono::nanoseconds accept_backoff = 1s;         // pause after a failed accept
    std::chrono::nanoseconds traffic_period = 5s;         // per-connection traffic line
    std::chrono::nanoseconds host_check_limit = 10s;      // a request head must come whole by then
    std::chrono::nanoseconds unanswered_drain = 2s;       // reading an unanswered browser's last bytes
    std::chrono::nanoseconds crowded_accept_poll = 1ms;   // accepting waits while too many heads are due
    std::chrono::nanoseconds refusal_log_interval = 10s;  // refusal lines are counted per interval
    std::chrono::nanoseconds page_rules_limit = 5s;       // a new proxy waits so long for the views'
                                                          // rules that let its host's pages reach it
    // Session tasks
    std::chrono::nanoseconds monitor_empty_poll = 2s;     // monitor, when the slot holds no connection
    std::chrono::nanoseconds redial_pause = 3s;           // monitor, after a loss or a failed attempt
    std::chrono::nanoseconds path_check_period = 5s;      // path watcher
    std::chrono::nanoseconds beacon_log_interval = 10s;   // LAN beacon lines are counted per interval
    std::chrono::nanoseconds beacon_close_wait = 1s;      // the last listener's leave waits so long for
                                                          // the beacon socket's close (the port free again)
    // Run time
    std::chrono::nanoseconds exit_drain = 2s;             // at exit, the pool and then the data path
                                                          // finish what winds down (closes reaching the host)
    // After a handler that did work, the data path's thread keeps polling this long before it
    // sleeps in the kernel. A keep-alive request is a chain of small steps (the browser's bytes,
    // the host's answer, the browser's next request) whose next link mostly comes within tens of
    // microseconds; waking a sleeping thread costs about as much again on a virtual machine. Idle,
    // the thread sleeps as before: the span starts only when something ran.
    std::chrono::nanoseconds data_path_spin = 30us;
    // Between two polls of that span the thread waits this long without a system call: every
    // poll is one (epoll_wait), and polls back to back outnumbered all the other calls of a
    // transfer several times while finding nothing.
    std::chrono::nanoseconds data_path_poll_gap = 8us;
};

} // namespace zerny::session
