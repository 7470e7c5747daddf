// Transport benchmark on loopback: the QUIC endpoint against plain TCP and TLS 1.3 over TCP
// (GnuTLS), with the viewer's transport settings. Three workloads, each run three times (the
// median is shown):
//   one-way  one stream, the dialler sends a bulk payload, the listener counts it
//   echo     one stream, the listener sends everything back while it arrives (per direction)
//   requests 100 streams at once (TCP: 100 connections), each doing small request/reply rounds
// Size of the bulk payload: ZERNY_BENCH_BYTES (default 1 GiB); threads per QUIC endpoint:
// ZERNY_BENCH_THREADS (default 1; 2 with ZERNY_BENCH_SHARED=1, both endpoints on one pool);
// ZERNY_BENCH_ONLY=quic skips TCP and TLS (for profiling). Figures move with the machine's load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "session/run_time.h"
#include "session/timing.h"

using namespace zerny;
using namespace zerny::p2p;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Bulk workloads move data in pieces of this size, and the payload is exactly one such piece, so a
// 1 GiB run sends the same 256 KiB of bytes 4096 times.
constexpr std::size_t kChunk = 256 * 1024;
// With three runs the median is the middle value of the sorted three, so one slow outlier does not
// move the figure.
constexpr int kRuns = 3;
// In the requests workload each of these streams (or TCP connections) runs its own requester at
// the same time; together with kRounds this gives 100 x 50 = 5000 expected latencies, and a run
// with fewer counts as failed.
constexpr int kStreams = 100;
constexpr int kRounds = 50;
// Request body bytes after the one-byte 'R' mode; the reply is the first kReply bytes of the
// payload, so kReply must stay at or below kChunk.
constexpr std::size_t kRequest = 200;
constexpr std::size_t kReply = 2000;
// The listener accepts only this protocol and the dialler asks for it, so both sides must use the
// same string.
constexpr const char* kAlpn = "zerny-bench/1";

// Unset gives 2^30 bytes (1 GiB); the value is printed in MiB by shifting right by 20.
std::uint64_t bulk_bytes() {
    if (const char* v = std::getenv("ZERNY_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
    return 1ULL << 30;
}

// Built once on first use and then shared read-only by every sender, QUIC and TCP alike.
const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> p = [] {
        std::vector<std::uint8_t> v(kChunk);
        std::uint32_t x = 12345;
        for (auto& b : v) {
            // A fixed-seed recurrence, so the bytes are the same on every run; each byte is bits
            // 16 to 23 of the state.
            x = x * 1103515245 + 12345;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        return v;
    }();
    return p;
}

// One row of the results table; the bulk figures are medians over kRuns, the request figures come
// from one requests workload.
struct Figures {
    double one_way = 0;      // Gbit/s
    double echo = 0;         // Gbit/s per direction
    double median_us = 0;    // request latency
    double p99_us = 0;
    double requests_per_s = 0;
};

double gbps(std::uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}

// Takes the upper middle element, index size/2; for three runs that is the second smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Latencies in microseconds added from many coroutines or threads at once; add locks, summarize
// does not and is only called once every requester has ended.
struct Latencies {
    std::mutex mu;
    std::vector<double> us;
    void add(double v) {
        std::lock_guard l(mu);
        us.push_back(v);
    }
    void summarize(Figures& f, Clock::duration total) {
        std::sort(us.begin(), us.end());
        // Callers check first that us holds all 5000 values, so for 5000 the median is index 2500
        // and p99 index 4950.
        f.median_us = us[us.size() / 2];
        f.p99_us = us[us.size() * 99 / 100];
        // Rate over the whole workload's wall time, e.g. 5000 requests in 0.5 s give 10000 per
        // second.
        f.requests_per_s = static_cast<double>(us.size()) / std::chrono::duration<double>(total).count();
    }
};

// ---------------- QUIC ----------------

TransportConfig viewer_transport() {
    // The keep-alive comes from the session's timing; the windows are fixed at 256 KiB per stream
    // and 2 MiB per connection, as the header line prints.
    TransportConfig t;
    t.keep_alive_interval =
        std::chrono::duration_cast<std::chrono::milliseconds>(session::SessionTiming{}.keep_alive_interval);
    t.stream_receive_window = 262144;
    t.connection_receive_window = 2097152;
    return t;
}

// Listener side of one stream: its first byte picks the mode, 'S' to swallow everything and answer
// one 'k', 'E' to send back each piece as it arrives, 'R' to read the request to its end and reply
// with kReply bytes; any other byte just ends the send side.
asio::awaitable<void> serve_stream(StreamPair p) {
    std::uint8_t mode = 0;
    // A stream that ends before its mode byte is dropped without an answer.
    if (!co_await p.recv.read_exact(std::span(&mode, 1))) co_return;
    // Requests get a small buffer, as the TCP side's do: a bulk-sized one per request would
    // measure the allocator.
    std::vector<std::uint8_t> buf(mode == 'R' ? 4096 : kChunk);
    if (mode == 'S') {
        for (;;) {
            auto n = co_await p.recv.read_some(buf);
            // Zero means the dialler finished its send side; an error ends the loop the same way.
            if (!n || *n == 0) break;
        }
        // The dialler times one-way until this byte arrives, so the figure covers delivery to the
        // listener, not just handing bytes to the sender's buffers.
        std::uint8_t k = 'k';
        co_await p.send.write_all(std::span(&k, 1));
    } else if (mode == 'E') {
        for (;;) {
            auto n = co_await p.recv.read_some(buf);
            if (!n || *n == 0) break;
            // Each piece is written back before the next read, so the echo only keeps flowing
            // while the dialler keeps reading its receive side.
            if (!co_await p.send.write_all(std::span(buf.data(), *n))) break;
        }
    } else if (mode == 'R') {
        for (;;) {
            auto n = co_await p.recv.read_some(buf);
            if (!n || *n == 0) break;
        }
        // The reply goes out only after the request's end was seen, so a requester must finish its
        // send side before it reads.
        co_await p.send.write_all(std::span(payload().data(), kReply));
    }
    (void)p.send.finish();
}

// Every stream the dialler opens gets its own detached coroutine, so the 100 request streams are
// served at once; the loop ends when accepting fails on this connection.
asio::awaitable<void> serve_connection(Connection c) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto p = co_await c.accept_bi();
        if (!p) co_return;
        asio::co_spawn(ex, serve_stream(std::move(*p)), asio::detached);
    }
}

// Likewise one coroutine per accepted connection; the loop ends once accept fails on the endpoint.
asio::awaitable<void> serve_quic(std::shared_ptr<Endpoint> ep) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto c = co_await ep->accept();
        if (!c) co_return;
        asio::co_spawn(ex, serve_connection(std::move(*c)), asio::detached);
    }
}

// Sends the mode byte, then `bytes` bytes in write_some pieces; write_some may take less than
// offered, and `left` falls only by what it took. Every write starts at the payload's first byte,
// which is fine as the listener only counts.
asio::awaitable<Status> send_bulk(SendStream& s, std::uint8_t mode, std::uint64_t bytes) {
    if (auto st = co_await s.write_all(std::span(&mode, 1)); !st) co_return st;
    for (std::uint64_t left = bytes; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        auto w = co_await s.write_some(std::span(payload().data(), n));
        if (!w) co_return std::move(w).error();
        left -= *w;
    }
    // Finishing marks the end the listener's read loop waits for.
    co_return s.finish();
}

// Counts bytes until the stream ends; the buffer's size bounds each read, and a read error is
// passed up instead of a count.
asio::awaitable<Result<std::uint64_t>> drain(RecvStream& r, std::span<std::uint8_t> buf) {
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return total;
        total += *n;
    }
}

// Timed from opening the stream to the listener's ack, so stream setup is part of the figure.
asio::awaitable<Result<Clock::duration>> quic_one_way(Connection c, std::uint64_t bytes) {
    auto t0 = Clock::now();
    auto p = co_await c.open_bi();
    if (!p) co_return std::move(p).error();
    if (auto st = co_await send_bulk(p->send, 'S', bytes); !st) co_return std::move(st).error();
    // The ack is a single byte; drain also waits for the listener to finish its side.
    std::vector<std::uint8_t> buf(16);
    auto ack = co_await drain(p->recv, buf);  // the listener answers once it has everything
    if (!ack) co_return std::move(ack).error();
    co_return Clock::now() - t0;
}

// Sending and receiving run together: the listener echoes only as fast as this side reads, so
// reading after sending all would not work for bulk sizes.
asio::awaitable<Result<Clock::duration>> quic_echo(Connection c, std::uint64_t bytes) {
    auto t0 = Clock::now();
    auto p = co_await c.open_bi();
    if (!p) co_return std::move(p).error();
    auto sending = send_bulk(p->send, 'E', bytes);
    std::vector<std::uint8_t> buf(kChunk);
    auto receiving = drain(p->recv, buf);
    auto [sent, received] = co_await (std::move(sending) && std::move(receiving));
    if (!sent) co_return Error(sent.error());
    if (!received) co_return Error(received.error());
    // A clean end with fewer bytes than were sent still fails the run; e.g. 1 GiB sent and less
    // returned.
    if (*received != bytes) co_return Error("echo came back short");
    co_return Clock::now() - t0;
}

// One requester does kRounds rounds, each on a fresh stream: open, send 'R' plus 200 bytes,
// finish, read the reply to its end; the timed latency includes opening the stream. Any failure
// stops it early, which leaves the count short for bench_quic's check.
asio::awaitable<void> quic_requester(Connection c, Latencies& lat, std::shared_ptr<std::atomic<int>> left,
                                     std::shared_ptr<asio::steady_timer> done) {
    std::vector<std::uint8_t> request(kRequest + 1, 'x');
    request[0] = 'R';
    std::vector<std::uint8_t> reply(4096);
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        auto p = co_await c.open_bi();
        if (!p) break;
        if (!co_await p->send.write_all(request)) break;
        (void)p->send.finish();
        auto got = co_await drain(p->recv, reply);
        if (!got || *got != kReply) break;
        lat.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Reached on early stops too, so the last requester to end always wakes quic_requests.
    if (--*left == 0) done->cancel();
}

// The timer is set to never expire, so only the last requester's cancel ends the wait; as_tuple
// turns the cancellation into a value instead of an exception.
asio::awaitable<Clock::duration> quic_requests(Connection c, Latencies& lat) {
    auto ex = co_await asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(kStreams);
    auto done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    auto t0 = Clock::now();
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(ex, quic_requester(c, lat, left, done), asio::detached);
    co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return Clock::now() - t0;
}

// An unset variable gives the fallback; a value below 1, or text atoi reads as 0, gives 1.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

// Binds a listening and a dialling endpoint to OS-chosen ports, dials the listener on loopback
// once, runs kRuns one-way and echo rounds alternately over that one connection, then the requests
// workload, and closes both endpoints.
Result<Figures> bench_quic(std::uint64_t bytes) {
    // The two endpoints stand for two programs, so each runs on its own run time's pool with the
    // coroutines that use it. ZERNY_BENCH_SHARED=1 puts both on one pool instead.
    bool shared = std::getenv("ZERNY_BENCH_SHARED") != nullptr;
    // Defaults to one thread per endpoint, or two on the shared pool, so the total thread count is
    // the same either way.
    unsigned nthreads = static_cast<unsigned>(env_int("ZERNY_BENCH_THREADS", shared ? 2 : 1));
    session::RunTime server_side(nthreads);
    std::optional<session::RunTime> own_client_side;
    if (!shared) own_client_side.emplace(nthreads);
    session::RunTime& client_side = shared ? server_side : *own_client_side;

    EndpointOptions so;
    so.transport = viewer_transport();
    so.accept_protocols = {kAlpn};
    so.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    auto server = server_side.run(Endpoint::bind(server_side.executor(), so));
    EndpointOptions co;
    co.transport = viewer_transport();
    co.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    auto client = client_side.run(Endpoint::bind(client_side.executor(), co));
    // When both failed, the listener's error is the one reported.
    if (!server || !client) return Error(!server ? server.error() : client.error());
    asio::co_spawn(server_side.executor(), serve_quic(*server), asio::detached);
    // Port 0 lets the OS choose; the endpoint's single binding reports the chosen port, which the
    // dialler reaches through loopback.
    auto addr = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), (*server)->local_addresses()[0].port());
    // The dial target pairs the listener's node id with a resolver that always returns this one
    // address.
    Endpoint::DialTarget target{(*server)->node_id(), [addr] { return std::vector<TransportAddr>{addr}; }};
    auto conn = client_side.run((*client)->connect(target, kAlpn));
    if (!conn) return std::move(conn).error();
    Figures f;
    std::vector<double> one_way, echo;
    for (int i = 0; i < kRuns; ++i) {
        auto d = client_side.run(quic_one_way(*conn, bytes));
        if (!d) return std::move(d).error();
        one_way.push_back(gbps(bytes, *d));
        auto e = client_side.run(quic_echo(*conn, bytes));
        if (!e) return std::move(e).error();
        echo.push_back(gbps(bytes, *e));
    }
    f.one_way = median(one_way);
    f.echo = median(echo);
    Latencies lat;
    auto total = client_side.run(quic_requests(*conn, lat));
    // Fewer than 5000 latencies means some requester stopped early.
    if (lat.us.size() != static_cast<std::size_t>(kStreams * kRounds)) return Error("some QUIC requests failed");
    lat.summarize(f, total);
    conn->close(0, "done");
    (*client)->close();
    (*server)->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return f;
}

// ---------------- TCP and TLS over TCP (blocking sockets, a thread per connection) ----------------

// A byte pipe: a plain socket or a TLS session over it.
struct Pipe {
    // fd -1 means no connection (never opened or closed); a null tls means plain TCP.
    int fd = -1;
    gnutls_session_t tls = nullptr;
    bool send_all(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            // TLS sends are capped at 16384 bytes per call; plain sends offer all that is left.
            // Both may take less, and the pointer moves by what was taken.
            ssize_t w = tls ? gnutls_record_send(tls, p, std::min<std::size_t>(n, 16384)) : ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0) {
                // On these blocking sockets "again" means the socket's time limit passed: a failure.
                if (tls ? w == GNUTLS_E_INTERRUPTED : errno == EINTR) continue;
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Returns the count read, 0 at the peer's end, or a negative error (-1 for sockets, a GnuTLS
    // code for TLS); interruptions are retried.
    ssize_t recv_some(std::uint8_t* p, std::size_t n) {
        for (;;) {
            ssize_t r = tls ? gnutls_record_recv(tls, p, n) : ::recv(fd, p, n, 0);
            if (r < 0 && (tls ? r == GNUTLS_E_INTERRUPTED : errno == EINTR)) continue;
            return r;
        }
    }
    // False if the peer ends or an error comes before all n bytes arrived.
    bool recv_exact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = recv_some(p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    // Frees the TLS session without a closing alert; a second call does nothing since both fields
    // are reset.
    void close() {
        if (tls) {
            gnutls_deinit(tls);
            tls = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One self-signed ECDSA P-256 certificate for the listener; the dialler's credentials hold no
// certificate at all.
struct TlsSetup {
    gnutls_certificate_credentials_t server_cred = nullptr;
    gnutls_certificate_credentials_t client_cred = nullptr;
    TlsSetup() {
        gnutls_x509_privkey_t key;
        gnutls_x509_privkey_init(&key);
        gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        gnutls_x509_crt_t crt;
        gnutls_x509_crt_init(&crt);
        gnutls_x509_crt_set_version(crt, 3);
        unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
        // Valid from an hour before now to an hour after, so the run must start and end inside
        // that window.
        gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
        gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 3600);
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "bench", 5);
        gnutls_x509_crt_set_key(crt, key);
        // Signed with its own key, so issuer and subject are the same certificate.
        gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
        gnutls_certificate_allocate_credentials(&server_cred);
        gnutls_certificate_set_x509_key(server_cred, &crt, 1, key);
        gnutls_certificate_allocate_credentials(&client_cred);
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    }
    ~TlsSetup() {
        gnutls_certificate_free_credentials(server_cred);
        gnutls_certificate_free_credentials(client_cred);
    }
    // The priority string leaves only TLS 1.3 with AES-128-GCM, so every run uses the same cipher.
    // Non-fatal handshake errors are retried; on failure the session stays on the pipe and the
    // caller's close frees it.
    bool wrap(Pipe& p, bool server) const {
        gnutls_init(&p.tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
        gnutls_priority_set_direct(p.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", nullptr);
        gnutls_credentials_set(p.tls, GNUTLS_CRD_CERTIFICATE, server ? server_cred : client_cred);
        gnutls_transport_set_int(p.tls, p.fd);
        int rv;
        do rv = gnutls_handshake(p.tls);
        while (rv < 0 && !gnutls_error_is_fatal(rv));
        return rv == 0;
    }
};

void tune(int fd) {
    int one = 1;
    // Without Nagle's delay each 200-byte request and 2000-byte reply goes out at once instead of
    // waiting to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A blocking call that waits this long fails the run instead of hanging it.
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Listens on a loopback port the OS picks, accepts on one thread and serves each connection on a
// thread of its own with the same byte protocol as serve_stream.
class StreamServer {
public:
    StreamServer(const TlsSetup* tls) : tls_(tls) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 256);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~StreamServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // The acceptor alone adds to workers_, so it must be joined before the workers are walked;
        // shutting the listening socket first makes its accept fail and the loop return.
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            tune(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Protocol per message: 'R' is followed by 200 request bytes and answered with kReply bytes;
    // 'S' and 'E' are followed by an 8-byte count, then that many bytes, echoed piece by piece for
    // 'E' or answered with one 'k' after the last for 'S'. The loop ends when the peer closes.
    void serve(int fd) {
        Pipe p;
        p.fd = fd;
        if (tls_ && !tls_->wrap(p, true)) {
            p.close();
            return;
        }
        std::vector<std::uint8_t> buf(kChunk);
        std::uint8_t head[9];
        while (p.recv_exact(head, 1)) {
            if (head[0] == 'R') {
                std::uint8_t req[kRequest];
                if (!p.recv_exact(req, kRequest) || !p.send_all(payload().data(), kReply)) break;
                continue;
            }
            if (!p.recv_exact(head + 1, 8)) break;
            std::uint64_t n;
            // The count travels in host byte order; both ends run in this one process.
            std::memcpy(&n, head + 1, 8);
            bool echo = head[0] == 'E';
            while (n > 0) {
                // Reads are capped at what remains so the next message's header is never consumed
                // here.
                ssize_t r = p.recv_some(buf.data(), std::min<std::uint64_t>(n, buf.size()));
                if (r <= 0) break;
                if (echo && !p.send_all(buf.data(), static_cast<std::size_t>(r))) break;
                n -= static_cast<std::uint64_t>(r);
            }
            if (!echo) {
                std::uint8_t k = 'k';
                p.send_all(&k, 1);
            }
        }
        p.close();
    }
    const TlsSetup* tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// On a failed connect or handshake the pipe comes back closed with fd -1, which is what callers
// test.
Pipe dial_tcp(int port, const TlsSetup* tls) {
    Pipe p;
    p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        p.close();
        return p;
    }
    tune(p.fd);
    if (tls && !tls->wrap(p, false)) p.close();
    return p;
}

// Nine bytes: the mode, then the 8-byte count serve reads after it.
bool send_header(Pipe& p, std::uint8_t mode, std::uint64_t n) {
    std::uint8_t head[9];
    head[0] = mode;
    std::memcpy(head + 1, &n, 8);
    return p.send_all(head, 9);
}

// Always sends from the payload's start, in whole chunks except the last: 1 GiB means 4096 calls
// of 256 KiB.
bool send_bulk_blocking(Pipe& p, std::uint64_t n) {
    while (n > 0) {
        std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk));
        if (!p.send_all(payload().data(), c)) return false;
        n -= c;
    }
    return true;
}

// Sends `bytes` and takes the echo back on one thread: a TLS session is one state machine, which
// a writer thread and a reader thread must not drive at once (they did, and could stall each
// other for good). Non-blocking, each direction moving whenever poll says it can; a pause of
// kStallLimit with neither moving fails the run instead of hanging it.
Status echo_both_ways(Pipe& p, std::uint64_t bytes) {
    constexpr int kStallLimitMs = 30000;
    // The old flags are put back at the end because send_all and recv_exact, used by the next
    // one-way run, treat "again" as a failure.
    int flags = ::fcntl(p.fd, F_GETFL);
    ::fcntl(p.fd, F_SETFL, flags | O_NONBLOCK);
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t sent = 0, got = 0;
    // A TLS send that answered "again" must be repeated with the same bytes.
    std::size_t offered = 0;
    Status result;
    while (got < bytes) {
        bool progress = false;
        while (sent < bytes) {
            // Sends walk through the payload and wrap at its end: with 300000 bytes sent, off is
            // 37856 and at most 224288 bytes go in this call.
            std::size_t off = static_cast<std::size_t>(sent % kChunk);
            // When offered is set, sent has not moved, so off and n give the very bytes of the
            // refused TLS send.
            std::size_t n = offered ? offered
                                    : static_cast<std::size_t>(std::min<std::uint64_t>(bytes - sent, kChunk - off));
            if (p.tls) n = std::min<std::size_t>(n, 16384);
            ssize_t w = p.tls ? gnutls_record_send(p.tls, payload().data() + off, n)
                              : ::send(p.fd, payload().data() + off, n, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<std::uint64_t>(w);
                offered = 0;
                progress = true;
                continue;
            }
            bool again = p.tls ? (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) : (errno == EAGAIN || errno == EINTR);
            if (!again) {
                result = Error("echo failed: the send failed");
                break;
            }
            // A plain socket send that answered "again" need not be repeated with the same size.
            offered = p.tls ? n : 0;
            break;
        }
        if (!result) break;
        // Reads all that is ready, capped at what is still owed, until the socket says "again" or
        // the count is complete.
        for (;;) {
            ssize_t r = p.tls ? gnutls_record_recv(p.tls, buf.data(), std::min<std::uint64_t>(bytes - got, buf.size()))
                              : ::recv(p.fd, buf.data(), std::min<std::uint64_t>(bytes - got, buf.size()), 0);
            if (r > 0) {
                got += static_cast<std::uint64_t>(r);
                progress = true;
                if (got == bytes) break;
                continue;
            }
            bool again = r < 0 && (p.tls ? (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
                                         : (errno == EAGAIN || errno == EINTR));
            // Zero from a receive means the server closed before all bytes came back.
            if (!again) result = Error(r == 0 ? "echo failed: the server ended the connection" : "echo failed: the receive failed");
            break;
        }
        if (!result || got == bytes) break;
        // Polling only happens after a pass where neither direction moved.
        if (progress) continue;
        // Waits to read, and to write while bytes remain unsent; a 30 s wait with nothing ready
        // fails the run, while an interrupted poll just loops.
        pollfd pfd{p.fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, kStallLimitMs) == 0) {
            result = Error("echo failed: nothing moved either way for 30 s");
            break;
        }
    }
    ::fcntl(p.fd, F_SETFL, flags);
    return result;
}

// One server serves the whole run: a single connection for the kRuns one-way and echo rounds, then
// 100 fresh connections for the requests workload.
Result<Figures> bench_stream(std::uint64_t bytes, bool with_tls) {
    std::optional<TlsSetup> tls;
    if (with_tls) tls.emplace();
    const TlsSetup* t = tls ? &*tls : nullptr;
    StreamServer server(t);
    Figures f;
    std::vector<double> one_way, echo;
    Pipe p = dial_tcp(server.port(), t);
    if (p.fd < 0) return Error("cannot connect to the TCP server");
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        std::uint8_t k;
        // As for QUIC, one-way timing ends with the server's 'k', after it has read every byte.
        if (!send_header(p, 'S', bytes) || !send_bulk_blocking(p, bytes) || !p.recv_exact(&k, 1))
            return Error("one-way transfer failed");
        one_way.push_back(gbps(bytes, Clock::now() - t0));

        t0 = Clock::now();
        if (!send_header(p, 'E', bytes)) return Error("echo failed");
        if (auto st = echo_both_ways(p, bytes); !st) return std::move(st).error();
        echo.push_back(gbps(bytes, Clock::now() - t0));
    }
    p.close();
    f.one_way = median(one_way);
    f.echo = median(echo);

    // All connections, with their TLS handshakes, are opened before the clock starts, so the
    // request figures hold only the request rounds.
    std::vector<Pipe> pipes;
    for (int i = 0; i < kStreams; ++i) {
        pipes.push_back(dial_tcp(server.port(), t));
        if (pipes.back().fd < 0) return Error("cannot open the request connections");
    }
    Latencies lat;
    std::vector<std::thread> clients;
    auto t0 = Clock::now();
    for (auto& pipe : pipes) {
        // Each thread keeps a reference to its own pipe; the vector is complete before any thread
        // starts, so no reallocation moves the pipes under them.
        clients.emplace_back([&lat, &pipe] {
            std::vector<std::uint8_t> req(kRequest + 1, 'x');
            req[0] = 'R';
            std::vector<std::uint8_t> reply(kReply);
            for (int r = 0; r < kRounds; ++r) {
                auto s = Clock::now();
                // A failed round ends that thread; the count check below then fails the workload.
                if (!pipe.send_all(req.data(), req.size()) || !pipe.recv_exact(reply.data(), reply.size())) return;
                lat.add(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            }
        });
    }
    for (auto& c : clients) c.join();
    auto total = Clock::now() - t0;
    for (auto& pipe : pipes) pipe.close();
    if (lat.us.size() != static_cast<std::size_t>(kStreams * kRounds)) return Error("some requests failed");
    lat.summarize(f, total);
    return f;
}

// Columns: one-way and echo in Gbit/s, request median and p99 in microseconds, requests per
// second.
void print_row(const char* name, const Figures& f) {
    std::printf("%-22s %9.2f %9.2f %12.0f %10.0f %12.0f\n", name, f.one_way, f.echo, f.median_us, f.p99_us,
                f.requests_per_s);
}

}  // namespace

// GnuTLS is set up before any TLS session. QUIC runs first, then TCP and TLS; any failure ends the
// program with 1. A ratio above 1 means QUIC did better, e.g. 4.0 against 2.0 Gbit/s prints 2.00x.
int main() {
    gnutls_global_init();
    const std::uint64_t bytes = bulk_bytes();
    std::printf("loopback, %llu MiB per bulk run, median of %d runs; %d streams x %d requests (%zu B -> %zu B)\n",
                static_cast<unsigned long long>(bytes >> 20), kRuns, kStreams, kRounds, kRequest, kReply);
    std::printf("QUIC windows: stream 262144, connection 2097152, keep-alive 10 s\n\n");
    auto quic = bench_quic(bytes);
    if (!quic) {
        std::fprintf(stderr, "QUIC benchmark failed: %s\n", quic.error().text().c_str());
        return 1;
    }
    // With ZERNY_BENCH_ONLY=quic only the QUIC row is printed and the TCP servers never start.
    if (const char* only = std::getenv("ZERNY_BENCH_ONLY"); only && std::string_view(only) == "quic") {
        print_row("QUIC endpoint", *quic);
        return 0;
    }
    auto tcp = bench_stream(bytes, false);
    if (!tcp) {
        std::fprintf(stderr, "TCP benchmark failed: %s\n", tcp.error().text().c_str());
        return 1;
    }
    auto tls = bench_stream(bytes, true);
    if (!tls) {
        std::fprintf(stderr, "TLS benchmark failed: %s\n", tls.error().text().c_str());
        return 1;
    }
    std::printf("%-22s %9s %9s %12s %10s %12s\n", "transport", "one-way", "echo", "req median", "req p99",
                "requests");
    std::printf("%-22s %9s %9s %12s %10s %12s\n", "", "Gbit/s", "Gbit/s", "us", "us", "per s");
    print_row("QUIC endpoint", *quic);
    print_row("TCP", *tcp);
    print_row("TLS 1.3 over TCP", *tls);
    std::printf("\nratios (QUIC / other):\n");
    std::printf("  vs TCP:  one-way %.2fx  echo %.2fx  request rate %.2fx\n", quic->one_way / tcp->one_way,
                quic->echo / tcp->echo, quic->requests_per_s / tcp->requests_per_s);
    std::printf("  vs TLS:  one-way %.2fx  echo %.2fx  request rate %.2fx\n", quic->one_way / tls->one_way,
                quic->echo / tls->echo, quic->requests_per_s / tls->requests_per_s);
    gnutls_global_deinit();
    return 0;
}
