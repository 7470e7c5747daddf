#include "session/beacon.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio_tuple.h"
#include "common/cloexec_socket.h"
#include "common/system_error.h"
#include "store/log.h"

namespace zerny::session {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// One listener on the shared socket: its host, its session's tunnel and what it has learnt.
struct Listener {
    std::string host_node_id;  // compared with word 2 of every beacon
    SharedTunnel tunnel;       // its host_node_id names the host in the lines
    std::deque<udp::endpoint> learnt;  // least recently heard first
    CancelSignal ended;        // the socket failed: the listener is done
};

// Adds `addr` to the host's address set, keeping at most lan_beacon_max_learnt learnt addresses.
// A repeat only moves the address up; the set stays as it is, so it takes no lock.
void learn_address(Listener& listener, const udp::endpoint& addr) {
    auto& learnt = listener.learnt;
    if (!learnt.empty() && learnt.back() == addr) return;
    if (auto it = std::find(learnt.begin(), learnt.end(), addr); it != learnt.end()) {
        learnt.erase(it);
        learnt.push_back(addr);
        return;
    }
    std::optional<udp::endpoint> dropped;
    if (learnt.size() == lan_beacon_max_learnt) {
        dropped = learnt.front();
        learnt.pop_front();
    }
    learnt.push_back(addr);
    listener.tunnel->update_host_address([&](HostAddress& host) {
        if (dropped) {
            const p2p::TransportAddr old = *dropped;
            host.addresses.erase(std::remove(host.addresses.begin(), host.addresses.end(), old),
                                 host.addresses.end());
        }
        host.add(p2p::TransportAddr(addr));
    });
}

void log_left_out(std::size_t left_out, std::chrono::nanoseconds interval) {
    if (left_out == 0) return;
    store::append_log_line("lan_beacon_suppressed count=" + std::to_string(left_out) + " interval_ms=" +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()));
}

// The program's one socket on the beacon port and the listeners it serves. The receive loop owns
// the socket; everything here is guarded by `mutex`, which is held only for short steps (a
// datagram's dispatch, a join, a leave) and never across a wait. Lock order: this, then a tunnel's
// address lock, then the log's.
class BeaconSocket {
public:
    static BeaconSocket& instance() {
        static auto* socket = new BeaconSocket;  // never destroyed: a loop may outlive static destruction
        return *socket;
    }

    // Adds `listener`, opening and binding the socket when no loop holds it; a new socket's loop
    // runs on `loop_thread`.
    std::error_code join(const std::shared_ptr<Listener>& listener, const SessionTiming& timing,
                         const asio::any_io_executor& loop_thread) {
        std::unique_ptr<udp::socket> opened;
        {
            std::lock_guard lock(mutex_);
            if (!current_) {
                opened = std::make_unique<udp::socket>(loop_thread);
                std::error_code ec = open_cloexec(*opened, udp::v4());
                if (!ec) opened->bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port), ec);
                if (ec) return ec;
                current_ = opened.get();
                loop_ = loop_thread;
                ++generation_;
                interval_ = timing.beacon_log_interval;
                close_wait_ = timing.beacon_close_wait;
                budget_ = BeaconLineBudget(timing.beacon_log_interval);
            }
            listeners_.push_back(listener);
        }
        if (opened) spawn_on(loop_thread, receive_loop(std::move(opened)), "lan_beacon_receive");
        return {};
    }

    // Removes `listener`. The last one to go ends the loop's wait and, so that the port is free
    // once its task has ended, waits (briefly: the loop's thread does nothing else) for the close.
    void leave(const std::shared_ptr<Listener>& listener) {
        std::unique_lock lock(mutex_);
        std::erase(listeners_, listener);
        if (!listeners_.empty() || !current_) return;
        const auto generation = generation_;
        // The socket is the loop's: it is cancelled on the loop's thread, and only when it is
        // still the one of this generation and still has nobody to serve.
        asio::post(loop_, [this, generation] {
            std::lock_guard lock(mutex_);
            if (generation_ != generation || !current_ || !listeners_.empty()) return;
            std::error_code ignored;
            current_->cancel(ignored);
        });
        closed_.wait_for(lock, close_wait_,
                         [&] { return generation_ != generation || !current_ || !listeners_.empty(); });
    }

private:
    BeaconSocket() = default;

    // The loop's one wait is the next datagram: nothing else is raced per datagram. The last
    // listener's leave cancels that wait; the summary of left-out lines has a timer of its own,
    // run only while lines are being left out.
    asio::awaitable<void> receive_loop(std::unique_ptr<udp::socket> socket) {
        // However the loop ends, the socket is closed and a later listener opens a new one.
        struct Close {
            BeaconSocket* self;
            udp::socket* socket;
            ~Close() {
                std::lock_guard lock(self->mutex_);
                self->close_locked(*socket);
            }
        } close{this, socket.get()};
        udp::socket& beacons = *socket;
        const auto executor = co_await asio::this_coro::executor;
        // MSG_TRUNC makes a receive report a longer datagram's whole length, which tells one that
        // was cut short.
        std::array<std::uint8_t, lan_beacon_buffer_bytes> buf{};
        udp::endpoint source;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Closed under the lock that joins take: a listener that joins later finds no
                // socket and opens a new one.
                if (current_ != &beacons) co_return;
                if (listeners_.empty()) {
                    close_locked(beacons);
                    co_return;
                }
            }
            // A receive tries the socket at once and waits only when nothing is queued, so a
            // datagram costs one read that finds it and one that finds none.
            auto [ec, size] = co_await beacons.async_receive_from(asio::buffer(buf), source, MSG_TRUNC, use_tuple);
            // Cancelled by the last listener's leave: the check above ends the loop, unless a
            // listener has joined meanwhile.
            if (ec == asio::error::operation_aborted) continue;
            if (ec) {
                std::lock_guard lock(mutex_);
                if (current_ != &beacons) co_return;
                for (const auto& listener : listeners_) {
                    store::append_log_line("lan_beacon_receive_failed host_node_id=" + listener->tunnel->host_node_id() +
                                           " error=" + system_error_text(ec));
                    listener->ended.fire();
                }
                listeners_.clear();
                close_locked(beacons);
                co_return;
            }
            // An oversized datagram arrives cut short: not what the host sent, so it is ignored.
            if (size > buf.size()) continue;
            dispatch(std::span(buf.data(), size), source.address());
            bool start_summary = false;
            {
                std::lock_guard lock(mutex_);
                start_summary = !summary_running_ && budget_.summary_due();
                if (start_summary) summary_running_ = true;
            }
            if (start_summary) spawn_on(executor, summary_loop(), "lan_beacon_summary");
        }
    }

    // While lines are being left out: writes their count when each interval ends, until an
    // interval leaves none out or the socket closes (which writes the count itself). Runs on the
    // receive loop's thread, so the loop's close can cancel its timer.
    asio::awaitable<void> summary_loop() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The loop's thread may end while the timer waits: the close must not reach it then.
        struct Forget {
            BeaconSocket* self;
            asio::steady_timer* timer;
            ~Forget() {
                std::lock_guard lock(self->mutex_);
                if (self->summary_timer_ != timer) return;
                self->summary_timer_ = nullptr;
                self->summary_running_ = false;
            }
        } forget{this, &timer};
        for (;;) {
            std::optional<BeaconLineBudget::Clock::time_point> due;
            {
                std::lock_guard lock(mutex_);
                due = current_ ? budget_.summary_due() : std::nullopt;
                summary_timer_ = due ? &timer : nullptr;
                summary_running_ = due.has_value();
                if (!due) co_return;
            }
            timer.expires_at(*due);
            auto [ec] = co_await timer.async_wait(use_tuple);
            std::lock_guard lock(mutex_);
            if (ec || !current_) {
                summary_timer_ = nullptr;
                summary_running_ = false;
                co_return;
            }
            log_left_out(budget_.roll(BeaconLineBudget::Clock::now()), interval_);
        }
    }

    // Hands a datagram to every listener whose host it announces; each writes its own line.
    void dispatch(std::span<const std::uint8_t> payload, const asio::ip::address& source) {
        const auto words = split_beacon_words(payload);
        std::lock_guard lock(mutex_);
        for (const auto& listener : listeners_) {
            const auto port = parse_lan_beacon_words(words, listener->host_node_id);
            if (!port) continue;
            const udp::endpoint addr(source, *port);
            learn_address(*listener, addr);
            const auto now = BeaconLineBudget::Clock::now();
            log_left_out(budget_.roll(now), interval_);
            if (!budget_.admit(now)) continue;
            store::append_log_line("lan_beacon_discovered host_node_id=" + listener->tunnel->host_node_id() +
                                   " address=" + addr.address().to_string() + ":" + std::to_string(*port));
        }
    }

    // Closes `socket` when it is still the one the listeners use.
    void close_locked(udp::socket& socket) {
        if (current_ != &socket) return;
        log_left_out(budget_.take_left_out(), interval_);
        std::error_code ignored;
        // The summary's timer runs on this loop's thread, as the close does.
        if (summary_timer_) summary_timer_->cancel();
        socket.close(ignored);
        current_ = nullptr;
        closed_.notify_all();
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    udp::socket* current_ = nullptr;  // the bound socket, owned by its receive loop
    std::uint64_t generation_ = 0;    // counts the sockets opened
    asio::any_io_executor loop_;      // where the loop of current_ runs
    std::condition_variable closed_;  // notified when current_ closes
    bool summary_running_ = false;
    asio::steady_timer* summary_timer_ = nullptr;  // the summary loop's, while it waits
    std::chrono::nanoseconds interval_ = SessionTiming{}.beacon_log_interval;
    std::chrono::nanoseconds close_wait_ = SessionTiming{}.beacon_close_wait;
    BeaconLineBudget budget_{interval_};
};

}  // namespace

BeaconThread::BeaconThread() {
    thread_ = std::thread([this] {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // A handler's exception ends only that handler; the loop goes on.
            }
        }
    });
    pthread_setname_np(thread_.native_handle(), "lan-beacon");
}

BeaconThread::~BeaconThread() {
    work_.reset();
    io_.stop();
    thread_.join();
}

asio::awaitable<void> listen_lan_beacon(SharedTunnel tunnel, CancelSignal cancel, SessionTiming timing,
                                        asio::any_io_executor beacon_thread) {
    const std::string& host_log = tunnel->host_node_id();
    if (const char* v = std::getenv("TUNNEL_LAN_BEACON"); v && std::strcmp(v, "0") == 0) {
        store::append_log_line("lan_beacon_disabled host_node_id=" + host_log);
        co_return;
    }

    auto listener = std::make_shared<Listener>();
    listener->tunnel = tunnel;
    // The direct addresses a new attempt starts with came from beacons heard before: they count
    // among the learnt ones, so the set stays bounded over any number of connects.
    for (const auto& addr : tunnel->host_address().addresses)
        if (const auto* direct = std::get_if<udp::endpoint>(&addr)) listener->learnt.push_back(*direct);
    while (listener->learnt.size() > lan_beacon_max_learnt) listener->learnt.pop_front();

    listener->host_node_id = tunnel->host_node_id();
    auto& beacon_socket = BeaconSocket::instance();
    if (!beacon_thread) {
        static BeaconThread process_thread;
        beacon_thread = process_thread.executor();
    }
    if (auto ec = beacon_socket.join(listener, timing, beacon_thread)) {
        store::append_log_line("lan_beacon_listener_failed host_node_id=" + host_log + " port=" +
                               std::to_string(lan_beacon_port) + " error=" + system_error_text(ec));
        co_return;
    }
    struct Leave {
        BeaconSocket& socket;
        std::shared_ptr<Listener> listener;
        ~Leave() { socket.leave(listener); }
    } leave{beacon_socket, listener};
    co_await (cancel.wait() || listener->ended.wait());
}

}  // namespace zerny::session
