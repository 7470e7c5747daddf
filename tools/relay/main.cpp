// zerny-relay: the relay server for hosts that cannot be reached directly.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/system_error.h"
#include "relay_server.h"

namespace {

// Printed to standard output for --help, and after the error for an unknown option, to standard
// error.
constexpr const char* kUsage = R"(Usage: zerny-relay [options]

Forwards datagrams between Zerny nodes that registered with it (each proves its node identity by
signing a challenge). Viewers and hosts name it by its URL, http://HOST:PORT/ (https:// with TLS).

Options:
  --bind ADDRESS         address to listen on (default 0.0.0.0; "::" for every IPv6 address)
  --port PORT            TCP port (default 3340; 0 picks a free one)
  --max-clients N        connections served at once; more are refused with 503 (default 1000)
  --max-clients-per-address N  connections from one IP address at once (default 64)
  --max-frame-rate N     frames per second one client may send; more are dropped (default 20000)
  --frame-burst N        frames a client may send at once above that rate (default 2000)
  --max-byte-rate N      payload bytes per second one client may send; more are dropped
                         (default 268435456, some 2 Gbit/s)
  --byte-burst N         bytes a client may send at once above that rate (default 4194304)
  --tls-cert FILE        PEM certificate chain: serve TLS (https:// relay URLs); needs --tls-key
  --tls-key FILE         PEM private key of that certificate
  --help                 this text
)";

// Every connection holds a descriptor until it is served or refused, so a crowd beyond the client
// limits still needs one each: the relay takes every descriptor the system lets it have, not the
// soft limit of 1024 that a shell usually hands on.
void raise_open_file_limit() {
    // Nothing to do when the limits cannot be read or the soft limit is already at the hard one.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // An unlimited hard limit still stops at the kernel's ceiling for one process.
    if (limit.rlim_max == RLIM_INFINITY) {
        // If the file cannot be read or holds 0, the request stays at the unlimited hard limit.
        std::ifstream ceiling("/proc/sys/fs/nr_open");
        rlim_t most = 0;
        if (ceiling >> most && most > 0) limit.rlim_cur = most;
    }
    // A failure only warns; the relay runs on with the limit it had.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::cerr << "zerny-relay: cannot raise the open-file limit: " << zerny::system_error_text(errno) << "\n";
}

// The whole text must be a non-negative number: "12abc" fails because parsing stops before the
// end, and "-1" fails the sign test. Exponent forms such as "1e3" give 1000.
bool parse_number(std::string_view text, double& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    zerny::relay_server::RelayServerConfig config;
    std::string bind_address = "0.0.0.0";
    unsigned port = 3340;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as this option's value by advancing `i`. A missing value ends
        // the program with status 2.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                std::cerr << "zerny-relay: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // Ends the program with status 2 on a bad number, so the branches below always see a valid
        // non-negative `n`.
        auto number = [&](double& out) {
            auto v = value();
            if (!parse_number(v, out)) {
                std::cerr << "zerny-relay: " << arg << ": not a number: " << v << "\n";
                std::exit(2);
            }
        };
        double n = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--bind") {
            bind_address = value();
        } else if (arg == "--port") {
            number(n);
            // The range test must come first, so the cast only ever sees values up to 65535. The
            // second test rejects fractions: 80.5 casts to 80, which differs.
            if (n > 65535 || n != static_cast<unsigned>(n)) {
                std::cerr << "zerny-relay: --port: out of range\n";
                return 2;
            }
            port = static_cast<unsigned>(n);
        } else if (arg == "--max-clients") {
            number(n);
            // Fractions are truncated (2.9 becomes 2). A value of 0 refuses every connection,
            // since the count is never below it.
            config.max_clients = static_cast<std::size_t>(n);
        } else if (arg == "--max-clients-per-address") {
            number(n);
            config.max_clients_per_address = static_cast<std::size_t>(n);
        } else if (arg == "--max-frame-rate") {
            number(n);
            // The rate and burst values are kept as doubles with no upper bound.
            config.max_frames_per_second = n;
        } else if (arg == "--frame-burst") {
            number(n);
            config.frame_burst = n;
        } else if (arg == "--max-byte-rate") {
            number(n);
            config.max_bytes_per_second = n;
        } else if (arg == "--byte-burst") {
            number(n);
            config.byte_burst = n;
        } else if (arg == "--tls-cert") {
            config.tls_cert_file = value();
        } else if (arg == "--tls-key") {
            config.tls_key_file = value();
        } else {
            std::cerr << "zerny-relay: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // Setting exactly one of the two is an error; neither means plain TCP.
    if (config.tls_cert_file.empty() != config.tls_key_file.empty()) {
        std::cerr << "zerny-relay: --tls-cert and --tls-key go together\n";
        return 2;
    }
    std::error_code ec;
    // Only an IPv4 or IPv6 literal is accepted, not a host name.
    auto address = asio::ip::make_address(bind_address, ec);
    if (ec) {
        std::cerr << "zerny-relay: --bind: not an IP address: " << bind_address << "\n";
        return 2;
    }
    // Port 0 asks the system for a free port; the one it picks is printed from local_endpoint
    // below.
    config.bind = asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
    bool tls = !config.tls_cert_file.empty();

    raise_open_file_limit();
    // The hint of 1 matches the single thread that calls run().
    asio::io_context io(1);
    // Binds at once, so a busy port fails here with status 1, apart from the status 2 of usage
    // errors.
    auto server = zerny::relay_server::RelayServer::start(io.get_executor(), config);
    if (!server) {
        std::cerr << "zerny-relay: " << server.error().text() << "\n";
        return 1;
    }
    // Caught from before the line that tells a supervisor the relay is up, so that a stop sent
    // as soon as it reads the line ends the relay in order instead of killing it.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The signal's error code is ignored. Stopping the server and then the context makes run()
    // return, and main exits with 0.
    signals.async_wait([&](const std::error_code&, int) {
        (*server)->stop();
        io.stop();
    });
    auto ep = (*server)->local_endpoint();
    auto host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    std::cout << "zerny-relay listening on " << (tls ? "https://" : "http://") << host << ":" << ep.port() << "/"
              << std::endl;
    // Blocks until the signal handler stops the context.
    io.run();
    return 0;
}
