/*
 * A dial tries every path of a target at once. Direct addresses start as soon as they appear,
 * relay URLs only once relay_delay has passed, and poll re-reads the address list on a timer so
 * later paths join. Each attempt's connection reports back through its on_established hook (win)
 * and its on_ended hook (lost). end runs once: it reports every attempt's outcome, abandons the
 * losing connections, leaves the endpoint's dial set and completes the caller. The hooks and
 * callbacks hold plain pointers to attempt records, so those records must never move while the
 * dial lives.
 */
#include "platform/p2p/dial.h"

#include <algorithm>

namespace zerny::p2p {

using detail::ConnCore;
using detail::Route;
using detail::UdpSocket;
using State = DialAttempt::State;

std::string_view to_string(DialAttemptResult::State state) {
    switch (state) {
    case State::skipped: return "skipped";
    case State::relay_due: return "relay_due";
    case State::relay_linking: return "relay_linking";
    case State::handshaking: return "handshaking";
    case State::restarting: return "restarting";
    case State::failed: return "failed";
    case State::won: return "won";
    }
    return "unknown";
}

DialAttemptResult DialAttempt::outcome(std::chrono::steady_clock::time_point now) const {
    DialAttemptResult r;
    r.path = path;
    r.state = state;
    // A running attempt is measured up to now, an ended one up to its end.
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>((running() ? now : ended) - started);
    if (result) {
        // The path has a field of its own; a relay link's errors name their relay already.
        const auto& m = result->messages();
        // Messages are joined with ": ", dropping a first message equal to failed_at: ["relay X",
        // "timeout"] with failed_at "relay X" gives "timeout".
        std::size_t first = !m.empty() && m.front() == failed_at ? 1 : 0;
        std::string text;
        for (std::size_t i = first; i < m.size(); ++i) text += (i > first ? ": " : "") + m[i];
        r.error = std::move(text);
    }
    return r;
}

EndpointImpl::Dial::Dial(std::shared_ptr<EndpointImpl> endpoint, Endpoint::DialTarget target, std::string alpn,
                         detail::Completion<Result<Connection>> done)
    : ep_(std::move(endpoint)),
      target_(std::move(target)),
      alpn_(std::move(alpn)),
      done_(std::move(done)),
      poll_timer_(ep_->strand) {}

void EndpointImpl::Dial::start() {
    // The weak pointer means a pending cancellation neither keeps the dial alive nor acts on one
    // that is gone.
    done_.on_cancel([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->end(detail::cancelled_error());
    });
    poll();
}

bool EndpointImpl::Dial::relays_due() const {
    return std::chrono::steady_clock::now() - started_ >= ep_->options.timing.relay_delay;
}

DialAttempt* EndpointImpl::Dial::find(const std::string& path_text) {
    for (auto& a : attempts_)
        if (to_string(a.path) == path_text) return &a;
    return nullptr;
}

void EndpointImpl::Dial::poll() {
    if (finished_) return;
    std::vector<TransportAddr> addrs;
    if (target_.addresses) addrs = target_.addresses();
    for (const auto& addr : addrs) {
        // Paths already tried are matched by their text, so repeated polls add only new ones.
        if (find(to_string(addr))) continue;
        auto& attempt = attempts_.emplace_back();
        attempt.path = addr;
        if (std::holds_alternative<RelayUrl>(addr)) {
            attempt.state = State::relay_due;
        } else {
            start_direct(attempt);
            // Starting an attempt may have ended the dial, and then nothing more may be started.
            if (finished_) return;
        }
    }
    if (relays_due()) {
        for (auto& attempt : attempts_) {
            if (attempt.state != State::relay_due) continue;
            start_relay(attempt);
            if (finished_) return;
        }
    }
    end_if_all_failed();
    if (finished_) return;
    // The next poll comes after address_poll, or sooner when relays are still waiting. For
    // example, with relay_delay at 500 ms, 200 ms gone and address_poll at 1000 ms, it comes after
    // 300 ms; an overdue relay clamps to 0.
    auto next = ep_->options.timing.address_poll;
    bool relays_waiting = std::any_of(attempts_.begin(), attempts_.end(),
                                      [](const DialAttempt& a) { return a.state == State::relay_due; });
    if (relays_waiting) {
        auto until_due = std::chrono::duration_cast<std::chrono::milliseconds>(
            ep_->options.timing.relay_delay - (std::chrono::steady_clock::now() - started_));
        next = std::clamp(until_due, std::chrono::milliseconds(0), next);
    }
    poll_timer_.expires_after(next);
    // end() cancels this timer, which arrives here as an error and stops the polling.
    poll_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->poll();
    });
}

void EndpointImpl::Dial::start_direct(DialAttempt& attempt) {
    attempt.started = attempt.ended = std::chrono::steady_clock::now();
    // Skipped attempts start and end at once, so their elapsed time is zero and they never count
    // as running.
    if (ep_->options.relay_only) {
        attempt.state = State::skipped;
        return;
    }
    const auto& remote = std::get<asio::ip::udp::endpoint>(attempt.path);
    UdpSocket* socket = nullptr;
    // The last socket whose address family matches the peer's is used.
    for (auto& s : ep_->sockets)
        if (s->local().address().is_v6() == remote.address().is_v6()) socket = s.get();
    if (!socket) {
        fail(attempt, Error(std::string("no ") + (remote.address().is_v6() ? "IPv6" : "IPv4") +
                            " socket to reach this address"),
             to_string(remote));
        return;
    }
    Route route;
    route.socket = socket;
    route.remote = remote;
    route.local = socket->local();
    start_connection(attempt, std::move(route));
}

void EndpointImpl::Dial::start_relay(DialAttempt& attempt) {
    // A restart keeps its first start time, so elapsed covers every try on this path.
    if (attempt.state == State::relay_due) attempt.started = std::chrono::steady_clock::now();  // not a restart
    attempt.state = State::relay_linking;
    const auto url = std::get<RelayUrl>(attempt.path);
    // Records live in a list, so the pointer stays good while the dial lives.
    ep_->ensure_relay(url, [weak = weak_from_this(), a = &attempt, url](Status st) {
        auto self = weak.lock();
        // A late answer is ignored once the dial has ended or the attempt has left relay_linking.
        if (!self || self->finished_ || a->state != State::relay_linking) return;
        if (!st) {
            self->fail(*a, std::move(st).error(), "relay " + url.url);
            self->end_if_all_failed();
            return;
        }
        Route route;
        route.relay = url;
        route.relay_peer = self->target_.node_id;
        // This address is held from here on and must be released if no connection comes of it.
        route.remote = self->ep_->acquire_relay_address(url, self->target_.node_id);
        route.local = detail::relay_local_address();
        self->start_connection(*a, std::move(route));
    });
}

void EndpointImpl::Dial::start_connection(DialAttempt& attempt, Route route) {
    auto shown = to_string(route.shown());
    auto relay = route.relay;
    auto peer = route.relay_peer;
    auto conn = ConnCore::dial(ep_, std::move(route), target_.node_id, alpn_);
    if (!conn) {
        // The relay address taken in start_relay has no holder now, so it is given back here.
        if (relay) ep_->release_relay_address(*relay, peer);
        fail(attempt, std::move(conn).error(), shown);
        return;
    }
    auto c = *conn;
    attempt.state = State::handshaking;
    attempt.conn = c;
    ep_->conns_.insert(c);
    // The hooks point at the attempt record, which stays valid while the dial lives.
    c->on_established = [weak = weak_from_this(), a = &attempt](ConnCore&) {
        if (auto self = weak.lock()) self->win(*a);
    };
    c->on_ended = [weak = weak_from_this(), a = &attempt](ConnCore& ended) {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        self->lost(*a, ended);
    };
    // Nothing goes out until this first flush.
    c->flush();
}

void EndpointImpl::Dial::fail(DialAttempt& attempt, Error why, std::string where) {
    attempt.state = State::failed;
    attempt.ended = std::chrono::steady_clock::now();
    attempt.result = std::move(why);
    attempt.failed_at = std::move(where);
    attempt.conn.reset();
    // end_if_all_failed takes its error from the most recent failure.
    last_failed_ = &attempt;
}

void EndpointImpl::Dial::lost(DialAttempt& attempt, ConnCore& conn) {
    auto info = conn.close_info();
    fail(attempt, Error(info ? info->text : "closed"), to_string(conn.route().shown()));
    // Silence is no verdict: a path that never answered is tried afresh, so that only the
    // caller's deadline ends a dial to a peer that is not there (yet).
    std::optional<Route> again;
    // Only an idle timeout restarts an attempt, over the same route; a relay route goes through
    // relay linking again.
    if (info && info->kind == CloseInfo::Kind::idle_timeout) {
        again = conn.route();
        attempt.state = State::restarting;
    }
    // From a fresh turn of the strand: the connection is still mid-callback.
    asio::post(ep_->strand, [self = shared_from_this(), a = &attempt, again = std::move(again)] {
        if (again) {
            // The restart is dropped if the dial ended or the attempt changed state before this
            // turn.
            if (self->finished_ || a->state != State::restarting) return;
            if (again->relay) self->start_relay(*a);
            else self->start_connection(*a, *again);
        }
        self->end_if_all_failed();
    });
}

void EndpointImpl::Dial::end_if_all_failed() {
    if (finished_) return;
    if (std::any_of(attempts_.begin(), attempts_.end(), [](const DialAttempt& a) { return a.running(); })) return;
    // With every attempt skipped, none has failed, so the dial keeps waiting for addresses or for
    // the caller's deadline.
    if (attempts_.empty() || !last_failed_) return;  // nothing tried yet: wait for addresses
    const auto& why = *last_failed_->result;
    // The path is added as context only when the error does not already start with it.
    end(why.outermost() == last_failed_->failed_at ? why : why.context(last_failed_->failed_at));
}

void EndpointImpl::Dial::win(DialAttempt& attempt) {
    if (finished_ || !attempt.conn) return;
    auto c = std::move(attempt.conn);
    attempt.state = State::won;
    attempt.ended = std::chrono::steady_clock::now();
    // Clearing on_ended keeps the winner's later close from counting as a loss, and the emptied
    // attempt.conn keeps end() from abandoning it.
    c->on_ended = nullptr;
    end(Connection(std::make_shared<ConnectionImpl>(c, ep_->strand)));
}

bool EndpointImpl::Dial::involves(const ConnCore& conn) const {
    return std::any_of(attempts_.begin(), attempts_.end(),
                       [&](const DialAttempt& a) { return a.conn.get() == &conn; });
}

void EndpointImpl::Dial::end(Result<Connection> result) {
    if (finished_) return;
    finished_ = true;
    poll_timer_.cancel();
    // Told before the dial completes, so that the caller hears of the paths before the outcome.
    if (target_.on_end) {
        auto now = std::chrono::steady_clock::now();
        std::vector<DialAttemptResult> outcomes;
        outcomes.reserve(attempts_.size());
        for (const auto& a : attempts_) outcomes.push_back(a.outcome(now));
        // The callback is moved out and cleared so that it runs at most once.
        auto told = std::move(target_.on_end);
        target_.on_end = nullptr;
        told(outcomes);
    }
    for (auto& a : attempts_) {
        if (!a.conn) continue;
        auto c = std::move(a.conn);
        c->on_established = nullptr;
        c->on_ended = nullptr;
        // The hooks are cleared first, so abandoning a connection cannot re-enter this dial.
        c->abandon(CloseInfo{CloseInfo::Kind::local, 0, {}, "the dial ended"});
    }
    auto d = std::move(done_);
    done_ = {};
    // `self` keeps the dial alive through the erase below until the caller has been completed.
    auto self = shared_from_this();
    ep_->dials_.erase(self);
    // A handle released mid-dial left the endpoint to this dial; a lost dial leaves nothing.
    ep_->shut_down_if_unused();
    d(std::move(result));
}

}  // namespace zerny::p2p
