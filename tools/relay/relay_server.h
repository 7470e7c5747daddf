// The relay server: forwards datagrams between node identities that have registered with it.
//
// Each client connects over TCP (or TLS), upgrades HTTP/1.1 to the relay protocol
// (platform/p2p/relay/relay_protocol.h), proves its identity by signing a fresh challenge, and
// then sends datagrams addressed to other registered identities. The server never looks inside
// them. A newer registration of an identity replaces the older one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace zerny::relay_server {

struct RelayServerTiming {
    std::chrono::milliseconds handshake_timeout{10000};  // upgrade and registration must finish by then
    std::chrono::milliseconds silence_limit{60000};      // a client heard from nothing this long is dropped
    std::chrono::milliseconds ending_linger{2000};       // an ending link's last frames may take this long
    std::chrono::milliseconds refusal_linger{1000};      // a refused connection is read from, so that its reply arrives
    std::chrono::milliseconds accept_backoff{1000};      // pause after a failed accept
};

struct RelayServerConfig {
    asio::ip::tcp::endpoint bind{asio::ip::make_address("0.0.0.0"), 3340};  // where to listen
    std::size_t max_clients = 1000;               // connections at once; more get "503"
    std::size_t max_clients_per_address = 64;     // connections at once from one IP address; more get "503"
    double max_frames_per_second = 20000;         // per client, averaged; frames beyond it are dropped
    double frame_burst = 2000;                    // frames a client may send at once above the rate
    // Bytes of the frames' payloads, per client, averaged, beside the frames: one client moves
    // some 2 Gbit/s at most, however large its datagrams.
    double max_bytes_per_second = 256.0 * 1024 * 1024;
    double byte_burst = 4.0 * 1024 * 1024;        // bytes a client may send at once above that rate
    std::size_t max_queued_bytes = 1024 * 1024;   // per client, waiting to be written; beyond: dropped
    std::string tls_cert_file;                    // PEM; with tls_key_file, the server speaks TLS
    std::string tls_key_file;
    RelayServerTiming timing;
};

struct RelayServerStats {
    std::size_t clients = 0;       // open connections
    std::size_t registered = 0;    // identities registered now
    std::uint64_t forwarded = 0;   // datagrams handed to their destination
    std::uint64_t dropped = 0;     // datagrams to nobody, over the rate or over a full queue
};

class RelayServerImpl;

class RelayServer {
public:
    // Binds and starts accepting. Everything runs on a strand of `executor`.
    static Result<std::shared_ptr<RelayServer>> start(asio::any_io_executor executor, RelayServerConfig config);
    ~RelayServer();

    asio::ip::tcp::endpoint local_endpoint() const;
    // Safe from any thread.
    RelayServerStats stats() const;
    // Stops accepting and ends every client connection.
    void stop();

    explicit RelayServer(std::shared_ptr<RelayServerImpl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<RelayServerImpl> impl_;
};

}  // namespace zerny::relay_server
