// The dial race: every path to a node is tried at once, relays a moment after the direct paths;
// the first attempt whose handshake is confirmed wins and the others are closed. Each path is one
// attempt record (path, state, start time, result); how the race stands is read off the records,
// and when it ends the records are what the caller is told of each path.
// Strand only.
#pragma once

#include <chrono>
#include <list>
#include <optional>

#include "platform/p2p/core.h"

namespace zerny::p2p {

struct DialAttempt {
    using State = DialAttemptResult::State;
    TransportAddr path;
    State state = State::handshaking;
    // The path's first try (for a relay: when the relay delay let it start); `ended` is set when
    // it fails or wins, and counts only while it is not running.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ended = started;
    std::optional<Error> result;              // why it failed last
    std::string failed_at;                    // the path as that failure names it, put over it in the dial's error
    std::shared_ptr<detail::ConnCore> conn;   // while handshaking

    bool running() const {
        return state == State::relay_due || state == State::relay_linking || state == State::handshaking ||
               state == State::restarting;
    }
    // As told to DialTarget::on_end when the dial ends at `now`.
    DialAttemptResult outcome(std::chrono::steady_clock::time_point now) const;
};

struct EndpointImpl::Dial : std::enable_shared_from_this<Dial> {
    Dial(std::shared_ptr<EndpointImpl> endpoint, Endpoint::DialTarget target, std::string alpn,
         detail::Completion<Result<Connection>> done);

    void start();
    // Reads the target's addresses again, starts the new ones and the relays that are due.
    void poll();
    // Ends the race with `result`, closing every attempt still running.
    void end(Result<Connection> result);
    // Whether `conn` is one of the race's connections.
    bool involves(const detail::ConnCore& conn) const;

private:
    bool relays_due() const;
    DialAttempt* find(const std::string& path_text);
    void start_direct(DialAttempt& attempt);
    void start_relay(DialAttempt& attempt);
    void start_connection(DialAttempt& attempt, detail::Route route);
    // `where` names the path as the failure saw it ("1.2.3.4:5", "relay http://…/").
    void fail(DialAttempt& attempt, Error why, std::string where);
    void lost(DialAttempt& attempt, detail::ConnCore& conn);
    void win(DialAttempt& attempt);
    void end_if_all_failed();

    std::shared_ptr<EndpointImpl> ep_;
    Endpoint::DialTarget target_;
    std::string alpn_;
    detail::Completion<Result<Connection>> done_;
    std::list<DialAttempt> attempts_;         // one per path, in the order they were learnt
    const DialAttempt* last_failed_ = nullptr;
    asio::steady_timer poll_timer_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool finished_ = false;
};

}  // namespace zerny::p2p
