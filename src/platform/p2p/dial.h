// The dial race: every path to a node is tried at once, relays a moment after the direct paths;
// the first attempt whose handshake is confirmed wins and the others are closed. Each path is one
// attempt record (path, state, start time, result); how the race stands is read off the records.
// Strand only.
#pragma once

#include <chrono>
#include <list>
#include <optional>

#include "platform/p2p/core.h"

namespace zerny::p2p {

struct DialAttempt {
    enum class State {
        skipped,        // a direct path while the endpoint may use relays only
        relay_due,      // a relay path waiting for the relay delay
        relay_linking,  // waiting for the link to its relay server
        handshaking,    // a connection on this path is handshaking
        restarting,     // went silent; tried afresh from the next turn of the strand
        failed,         // ended with `result`
        won,
    };
    TransportAddr path;
    State state = State::handshaking;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::optional<Error> result;              // why it failed
    std::shared_ptr<detail::ConnCore> conn;   // while handshaking

    bool running() const {
        return state == State::relay_due || state == State::relay_linking || state == State::handshaking ||
               state == State::restarting;
    }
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
    void fail(DialAttempt& attempt, Error why);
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
