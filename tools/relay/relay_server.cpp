/*
 * Accepts TCP connections, caps them overall and per remote address, and runs each one through TLS
 * (when configured), the HTTP/1.1 upgrade and a challenge the client must sign, all under one
 * handshake deadline. An admitted client enters a registry keyed by its node identity. Its send
 * frames are rate-limited and passed on as deliver frames to the registered destination, and its
 * pings are answered. Every piece of mutable state (registry, per-address counts, handshake
 * streams, the stopped flag) is touched only on one strand, and just the four counters are atomic
 * so stats can be read from elsewhere. Control runs open, then accept_loop, serve, admit and
 * relay_frames; stop closes the acceptor, the handshake streams and every registered connection.
 */
#include "relay_server.h"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <iostream>
#include <map>
#include <set>

#include "common/asio_tuple.h"
#include "common/cloexec_socket.h"
#include "common/ids.h"
#include "common/system_error.h"
#include "common/within.h"
#include "platform/p2p/relay/framed_connection.h"
#include "platform/p2p/relay/relay_protocol.h"
#include "platform/p2p/relay/relay_stream.h"

namespace zerny::relay_server {

using namespace zerny::p2p::relay;
namespace {

// A view over the same bytes, not a copy, so it is valid only while `s` is.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void log_line(const std::string& line) { std::cerr << "[zerny-relay] " << line << std::endl; }
}  // namespace

// A registered client.
struct Client {
    // The key this client holds in registry_.
    NodeKey id{};
    std::string peer;
    std::shared_ptr<FramedConnection> conn;
    double tokens = 0;        // frames it may send now
    double byte_tokens = 0;   // payload bytes it may send now
    // When the token buckets were last topped up; take_token measures the refill from it.
    std::chrono::steady_clock::time_point refilled{};
    // Time of the last frame received; watch_silence closes the link when this grows too old.
    std::chrono::steady_clock::time_point heard{};
};

// What the handshake gives: the upgraded connection and the identity it proved.
struct Admitted {
    std::shared_ptr<FramedConnection> conn;
    NodeKey id;
};

// Coroutines and the stop handler hold shared_from_this(), which keeps the object alive after
// RelayServer lets go. It must therefore be owned by a shared_ptr before open() runs.
class RelayServerImpl : public std::enable_shared_from_this<RelayServerImpl> {
public:
    RelayServerImpl(asio::any_io_executor executor, RelayServerConfig config)
        : strand_(asio::make_strand(executor)), config_(std::move(config)), acceptor_(strand_) {}

    // Either TLS file alone starts the credential load. Listening stops at the first failing step
    // and names the endpoint. The accept loop is spawned only once listen has succeeded.
    Status open() {
        if (!config_.tls_cert_file.empty() || !config_.tls_key_file.empty()) {
            auto cred = TlsServerCredentials::load(config_.tls_cert_file, config_.tls_key_file);
            if (!cred) return std::move(cred).error().context("cannot load the TLS certificate");
            tls_ = std::move(*cred);
        }
        std::error_code ec;
        ec = open_cloexec(acceptor_, config_.bind.protocol());
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(config_.bind, ec);
        if (!ec) acceptor_.listen(1024, ec);
        if (ec) return Error("cannot listen on " + endpoint_text(config_.bind) + ": " + system_error_text(ec));
        asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
        return Ok{};
    }

    // An error is swallowed, so a closed acceptor yields a default endpoint.
    asio::ip::tcp::endpoint local_endpoint() const {
        std::error_code ec;
        return acceptor_.local_endpoint(ec);
    }

    // Four separate loads, not one snapshot, so the values may come from slightly different
    // moments.
    RelayServerStats stats() const {
        return {clients_.load(), registered_.load(), forwarded_.load(), dropped_.load()};
    }

    // Runs on the strand, inline if the caller is already there. Closing the acceptor and the
    // streams makes the pending accepts and reads fail, and the stopped_ checks then end each
    // coroutine quietly.
    void stop() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            std::error_code ec;
            self->acceptor_.close(ec);
            for (auto& s : self->streams_) s->close();
            for (auto& [id, c] : self->registry_) c->conn->close("relay stopped");
        });
    }

    static std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
        auto a = ep.address();
        return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
    }

private:
    // After stop the pending accept fails, and the check just after it leaves without logging. Any
    // other failure pauses for accept_backoff so that a lasting error, such as no free
    // descriptors, does not spin.
    static asio::awaitable<void> accept_loop(std::shared_ptr<RelayServerImpl> self) {
        while (!self->stopped_) {
            auto [ec, socket] = co_await accept_cloexec(self->acceptor_, self->strand_);
            if (self->stopped_) co_return;
            if (ec) {
                log_line("accept failed: " + system_error_text(ec));
                co_await sleep_for(self->config_.timing.accept_backoff);
                continue;
            }
            asio::co_spawn(self->strand_, serve(self, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<RelayServerImpl> self, asio::ip::tcp::socket socket) {
        std::error_code ec;
        // When the remote endpoint cannot be read, the peer shows as "?" and the default address
        // is used, so all such connections share one per-address count.
        auto remote = socket.remote_endpoint(ec);
        std::string peer = ec ? std::string("?") : endpoint_text(remote);
        // A connection counts against its address from accept, and one over a limit takes no slot
        // at all: it is refused at once, so idle connections from one address cannot hold the slots
        // of everyone else through the handshake time.
        auto address = ec ? asio::ip::address() : remote.address();
        // Nothing between these checks and the increments suspends the coroutine, so on the strand
        // no other connection can slip in between.
        auto from_address = self->per_address_.find(address);
        if (self->clients_.load() >= self->config_.max_clients) {
            co_await self->refuse_at_once(std::move(socket), "relay is full");
            co_return;
        }
        if (from_address != self->per_address_.end() && from_address->second >= self->config_.max_clients_per_address) {
            co_await self->refuse_at_once(std::move(socket), "too many connections from this address");
            co_return;
        }
        // CountGuard undoes both increments on every way out of serve, including a timed-out
        // handshake and a client that has left. Erasing at zero keeps addresses that are gone out
        // of the map.
        ++self->clients_;
        ++self->per_address_[address];
        struct CountGuard {
            RelayServerImpl& self;
            asio::ip::address address;
            ~CountGuard() {
                --self.clients_;
                if (--self.per_address_[address] == 0) self.per_address_.erase(address);
            }
        } guard{*self, address};

        // The whole of admit, TLS included, shares one deadline of handshake_timeout (10 s by
        // default).
        auto attempt = within(self->config_.timing.handshake_timeout, self->admit(socket));
        auto admitted = co_await std::move(attempt);
        if (!admitted) co_return;  // too slow: the handshake's stream went with it
        auto result = std::move(*admitted);
        if (!result) {
            // During stop, admit fails with "relay stopped", which is not worth a log line.
            if (!self->stopped_) log_line("client " + peer + " not admitted: " + result.error().text());
            co_return;
        }
        // serve stays suspended for the client's whole life, so the guard's counts cover the
        // registered time too.
        auto relaying = self->relay_frames(std::move(result->conn), result->id, peer);
        co_await std::move(relaying);
    }

    // "503" before the client has said anything. A TLS client could not read a plain reply and a
    // handshake is what the limit saves, so over TLS the connection just closes. Not logged: a
    // flood of refusals would flood the log too.
    asio::awaitable<void> refuse_at_once(asio::ip::tcp::socket socket, std::string_view why) {
        // Over TLS or after stop the socket just goes out of scope on return, which closes it.
        if (tls_ || stopped_) co_return;
        auto stream = make_plain_stream(std::move(socket));
        auto response = error_response(503, "Service Unavailable", why);
        co_await stream->write_all(bytes(response));
        stream->shutdown_send();
        co_await discard_input(*stream, config_.timing.refusal_linger);
    }

    // Closing with unread bytes resets the connection, and the reset can destroy the reply before
    // the client reads it: read what the client still sends, for a moment at most.
    static asio::awaitable<void> discard_input(SocketByteStream& stream, std::chrono::milliseconds linger) {
        // Reads until an error or the peer's end; `within` cuts the wait after `linger` (1 s by
        // default).
        auto drain = [](SocketByteStream& s) -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf;
            for (;;) {
                auto n = co_await s.read_some(buf);
                if (!n || *n == 0) co_return;
            }
        };
        co_await within(linger, drain(stream));
    }

    // TLS, upgrade, challenge and registration. A refusal is answered before the connection ends.
    asio::awaitable<Result<Admitted>> admit(asio::ip::tcp::socket& socket) {
        // `socket` is moved from on both paths, leaving the caller's object empty.
        std::shared_ptr<SocketByteStream> stream;
        if (tls_) {
            auto s = co_await start_tls_server(std::move(socket), tls_);
            if (!s) co_return std::move(s).error();
            stream = std::move(*s);
        } else {
            stream = make_plain_stream(std::move(socket));
        }
        // stop() may have run during the TLS handshake, before this stream was in streams_, so it
        // could not close it; this check keeps such a stream from outliving stop.
        if (stopped_) co_return Error("relay stopped");
        // Listed so that stop() can close a connection still in its handshake; the guard removes
        // it on every return.
        streams_.insert(stream);
        struct StreamGuard {
            RelayServerImpl* self;
            std::shared_ptr<SocketByteStream> s;
            ~StreamGuard() { self->streams_.erase(s); }
        } guard{this, stream};

        auto reader = std::make_unique<FrameReader>(stream);
        // Sends the status reply, ends our side and returns the body as the error text. Only the
        // 431 case also drains the input.
        auto refuse = [&](int status, std::string_view reason, std::string_view body) -> asio::awaitable<Error> {
            auto response = error_response(status, reason, body);
            co_await stream->write_all(bytes(response));
            stream->shutdown_send();
            co_return Error(std::string(body));
        };
        auto head_text = co_await reader->read_http_head();
        if (!head_text && head_text.error().outermost() == kHttpHeadTooLarge) {
            // The rest of the head is still coming; without reading it the reply would be lost.
            auto error = co_await refuse(431, "Request Header Fields Too Large", kHttpHeadTooLarge);
            co_await discard_input(*stream, config_.timing.refusal_linger);
            co_return error;
        }
        if (!head_text) co_return std::move(head_text).error();
        auto head = parse_http_head(*head_text);
        if (!head) {
            auto why = head.error().text();
            co_return co_await refuse(400, "Bad Request", why);
        }
        // The method lies before the first space, the version after the last, and the target
        // between them. sp1 == sp2 means there is just one space, so no target.
        auto sp1 = head->start_line.find(' ');
        auto sp2 = head->start_line.rfind(' ');
        if (sp1 == std::string::npos || sp1 == sp2 || head->start_line.substr(0, sp1) != "GET" ||
            head->start_line.substr(sp2 + 1) != "HTTP/1.1")
            co_return co_await refuse(400, "Bad Request", "not an HTTP/1.1 GET request");
        // An exact match, so the path with any query string appended is refused.
        if (head->start_line.substr(sp1 + 1, sp2 - sp1 - 1) != kRequestPath)
            co_return co_await refuse(404, "Not Found", "no such relay path");
        if (!head->header_has_token("upgrade", kUpgradeToken) || !head->header_has_token("connection", "upgrade"))
            co_return co_await refuse(426, "Upgrade Required", "this is a zerny-relay/1 relay");

        // A fresh random challenge for each connection, so a signature made for one connection
        // proves nothing on another.
        std::vector<std::uint8_t> challenge(kChallengeSize);
        randombytes_buf(challenge.data(), challenge.size());
        // The upgrade reply and the challenge frame go out in one write.
        auto reply = std::string(upgrade_response());
        std::vector<std::uint8_t> out(reply.begin(), reply.end());
        auto cf = encode_frame(FrameType::challenge, {std::span<const std::uint8_t>(challenge)});
        out.insert(out.end(), cf.begin(), cf.end());
        auto st = co_await stream->write_all(out);
        if (!st) co_return std::move(st).error();

        // The same reader read the head, reads this frame and then moves into the
        // FramedConnection, so the stream is read through one reader throughout.
        auto frame = co_await reader->read_frame();
        if (!frame) co_return std::move(frame).error();
        std::optional<NodeKey> id;
        // A first frame of any other type, or a payload that fails the check, gets the close frame
        // below.
        if (frame->type == FrameType::register_node) id = check_register_payload(frame->payload, challenge);
        if (!id) {
            std::string why = "the signature does not prove the node identity";
            auto close_frame = encode_frame(FrameType::close, {bytes(why)});
            co_await stream->write_all(close_frame);
            stream->shutdown_send();
            co_return Error(why);
        }
        Admitted admitted{};
        // Built on the strand with a write queue capped at max_queued_bytes (1 MiB by default).
        // Once admit returns, the guard drops the stream from streams_, and from then on stop
        // reaches it through registry_.
        admitted.conn = std::make_shared<FramedConnection>(strand_, stream, std::move(reader), config_.max_queued_bytes);
        admitted.id = *id;
        co_return admitted;
    }

    asio::awaitable<void> relay_frames(std::shared_ptr<FramedConnection> conn, NodeKey id, std::string peer) {
        // Covers a stop that came between admission and this point.
        if (stopped_) co_return;
        auto me = std::make_shared<Client>();
        me->id = id;
        me->peer = peer;
        me->conn = conn;
        // The buckets start full, so a new client may send a whole burst at once.
        me->tokens = config_.frame_burst;
        me->byte_tokens = config_.byte_burst;
        me->refilled = me->heard = std::chrono::steady_clock::now();

        // The newest registration wins: the older connection is told and ended.
        if (auto it = registry_.find(id); it != registry_.end()) {
            it->second->conn->close_after(encode_frame(FrameType::close, {bytes("replaced by a newer registration")}),
                                          "replaced by a newer registration", config_.timing.ending_linger);
            log_line("node " + abbreviate_id(node_key_hex(id)) + " replaced at " + it->second->peer);
        }
        registry_[id] = me;
        registered_ = registry_.size();
        // The connection is started before the "registered" frame is queued on it.
        conn->start();
        conn->queue(encode_frame(FrameType::registered, {}));
        log_line("node " + abbreviate_id(node_key_hex(id)) + " registered from " + peer);
        // The watcher holds its own reference to the Client, so it outlives this coroutine if it
        // must.
        asio::co_spawn(strand_, watch_silence(me, config_.timing.silence_limit), asio::detached);

        std::string ended;
        while (conn->is_open()) {
            auto frame = co_await conn->read_frame();
            if (!frame) {
                ended = frame.error().text();
                break;
            }
            // Every frame, pong included, counts as hearing from the client.
            me->heard = std::chrono::steady_clock::now();
            auto& p = frame->payload;
            std::string fault;
            switch (frame->type) {
            case FrameType::send:
                // The payload is the destination's node id followed by the datagram. A payload of
                // only the id, with no datagram, is malformed.
                if (p.size() <= kNodeIdSize) fault = "malformed send frame";
                else if (take_token(*me, p.size())) forward(*me, p);
                else ++dropped_;
                break;
            case FrameType::ping:
                // A pong echoes the ping's payload and costs tokens like a send. A ping over the
                // rate is ignored, and it is not counted in dropped_.
                if (p.size() > kMaxPingPayload) fault = "malformed ping frame";
                else if (take_token(*me, p.size())) conn->queue(encode_frame(FrameType::pong, {std::span<const std::uint8_t>(p)}));
                break;
            case FrameType::pong:
                break;
            default:
                fault = "unexpected frame";
                break;
            }
            if (!fault.empty()) {
                ended = fault;
                break;
            }
        }
        // Still open means the loop ended on a fault, not on a failed read. The client then gets a
        // close frame with the reason and is given up to ending_linger to read it.
        if (conn->is_open()) {
            // Tell the client why, and let it read that before the connection goes.
            conn->close_after(encode_frame(FrameType::close, {bytes(ended)}), ended, config_.timing.ending_linger);
            co_await conn->drain();
        }
        conn->close(ended);
        // The entry is removed only if it is still this Client, not a newer registration of the
        // same id.
        if (auto it = registry_.find(id); it != registry_.end() && it->second == me) registry_.erase(it);
        registered_ = registry_.size();
        if (!stopped_)
            log_line("node " + abbreviate_id(node_key_hex(id)) + " from " + peer + " left: " + conn->close_reason());
    }

    // Checks every quarter of the limit, so a silent client is closed between 1 and 1.25 times the
    // limit after its last frame (60–75 s by default). The loop ends once the connection is
    // closed.
    static asio::awaitable<void> watch_silence(std::shared_ptr<Client> c, std::chrono::milliseconds limit) {
        // Also while the link is closing: a client that neither reads nor answers does not keep it.
        while (!c->conn->is_closed()) {
            co_await sleep_for(limit / 4);
            if (std::chrono::steady_clock::now() - c->heard > limit) c->conn->close("silent for too long");
        }
    }

    // Whether a frame of `bytes` payload bytes is within the client's rate of frames and of bytes.
    bool take_token(Client& c, std::size_t bytes) {
        auto now = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(now - c.refilled).count();
        c.refilled = now;
        c.tokens = std::min(config_.frame_burst, c.tokens + elapsed * config_.max_frames_per_second);
        c.byte_tokens = std::min(config_.byte_burst, c.byte_tokens + elapsed * config_.max_bytes_per_second);
        auto n = static_cast<double>(bytes);
        if (c.tokens < 1.0 || c.byte_tokens < n) return false;
        c.tokens -= 1.0;
        c.byte_tokens -= n;
        return true;
    }

    // Expects a payload longer than kNodeIdSize, which the caller checks. A destination that is
    // not registered, or that is the sender's own connection, counts as dropped.
    void forward(Client& from, std::span<const std::uint8_t> payload) {
        NodeKey to{};
        std::copy_n(payload.begin(), kNodeIdSize, to.begin());
        auto it = registry_.find(to);
        if (it == registry_.end() || it->second->conn.get() == from.conn.get()) {
            ++dropped_;
            return;
        }
        // The receiver sees the sender's id in place of the destination's, followed by the
        // unchanged datagram.
        auto frame = encode_frame(FrameType::deliver, {std::span<const std::uint8_t>(from.id), payload.subspan(kNodeIdSize)});
        if (it->second->conn->queue(std::move(frame))) ++forwarded_;
        else ++dropped_;
    }

    // Every member below except the atomics is used only on this strand.
    asio::strand<asio::any_io_executor> strand_;
    RelayServerConfig config_;
    asio::ip::tcp::acceptor acceptor_;
    // Null means plain TCP.
    std::shared_ptr<TlsServerCredentials> tls_;
    std::map<NodeKey, std::shared_ptr<Client>> registry_;
    std::map<asio::ip::address, std::size_t> per_address_;  // open connections by remote address
    std::set<std::shared_ptr<SocketByteStream>> streams_;  // connections still in their handshake
    bool stopped_ = false;
    // Atomic only so that stats() can read them from another thread.
    std::atomic<std::size_t> clients_{0};
    std::atomic<std::size_t> registered_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// libsodium must be initialised before randombytes_buf is used in admit. A negative result means
// it failed.
Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor, RelayServerConfig config) {
    if (sodium_init() < 0) return Error("libsodium could not be initialised");
    auto impl = std::make_shared<RelayServerImpl>(executor, std::move(config));
    auto st = impl->open();
    if (!st) return std::move(st).error();
    return std::make_shared<RelayServer>(impl);
}

// Dropping the RelayServer stops the relay. The implementation lives on while its coroutines still
// hold it.
RelayServer::~RelayServer() { impl_->stop(); }
asio::ip::tcp::endpoint RelayServer::local_endpoint() const { return impl_->local_endpoint(); }
RelayServerStats RelayServer::stats() const { return impl_->stats(); }
void RelayServer::stop() { impl_->stop(); }

}  // namespace zerny::relay_server
