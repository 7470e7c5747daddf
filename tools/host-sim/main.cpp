// zerny-host-sim: the microscope side for tests, benchmarks and demonstrations.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "host_sim.h"

namespace {

using namespace zerny;
using namespace zerny::host_sim;

// Printed unchanged by --help or -h, after which main returns 0. The option loop in main and the
// commands in run_command follow this text, so an option or command added to either belongs here
// too.
constexpr const char* kUsage = R"(Usage: zerny-host-sim [options]

Stands in for a microscope host: listens for viewers over QUIC ("zerny-tunnel/1") with a persistent
node key, prints its pairing code and invitation link, admits viewers that present the credential,
and serves a small web service (a microscope page, a live image, downloads, GET /host/health).

Options:
  --key-file PATH         node key; created (mode 0600) when missing
                          (default: $XDG_DATA_HOME/zerny-host-sim/host.key)
  --port PORT             UDP port for direct connections (default 0: any free port)
  --ipv4-only             listen on 0.0.0.0 only (default: also on [::])
  --relay URL             register with this relay (http://host:port/ or https://...); repeatable;
                          the relays also go into the pairing code
  --credential TEXT       access credential (default: derived from the key, the same every run)
  --name TEXT             display name carried by the invitation link
  --beacon-target ADDR[:PORT]
                          where the LAN beacon "ZR1-LAN1 <id> <port>" goes
                          (default 255.255.255.255:11234; tests use 127.0.0.1)
  --beacon-interval-ms N  time between beacons (default 1000)
  --no-beacon             send no LAN beacon
  --still-page            "/" serves the microscope page with one still image and no script
  --auth MODE             answer to the authentication frame: ok (check the credential), refuse,
                          one-byte (0x81 then end), silent
  --health MODE           answer to GET /host/health: ok (200), 503, http-then-end ("HTTP" then end),
                          silent, endless-head (70000 bytes without a blank line)
  --upstream HOST:PORT    pipe every admitted stream raw to the web server there (an address on
                          this machine, "localhost" for 127.0.0.1), as a real host does; the
                          health request is still answered here; the routes below are then gone
  --exit-on-stdin-eof     end the program when standard input ends (test harnesses: the simulator
                          then goes away with the process that feeds it)
  --help                  this text

Web service routes (each admitted stream carries one HTTP/1.1 connection):
  /                       microscope page with a live image (/camera/live.svg)
  /host/health            health reply (see --health)
  /test/still             the microscope page with one still image and no script
  /test/hostile           a page that tries the viewer's bridge, top navigation and new windows
  /test/hostile-top       a page that frames the viewer's pages and points its window at them
                          (?host=<node id>: the host whose recent-list prompt it asks for)
  /test/take-top          a page whose button points its window's top page elsewhere
                          (?how=location|replace|href|form|open|loop&to=<address>)
  /test/framed-prompt     a page that frames ?other=<address> in a 1-px frame, then prompts
  /test/switching-alerts  a page that points a nested frame at each of ?others=<a>,<b>,...
                          in turn, with an alert after each
  /test/busy, /test/alert-loop, /test/memory-hog, /test/blob-hoard
                          pages that loop for ever, show 200 alerts, grow by 32 MiB
                          every 100 ms (in their own memory, in Blobs) up to ?mib=
                          MiB (2048 at most)
  /test/echo              any method; answers in plain text the request body it got (up to
                          16 MiB): bytes=, chunked=, content_type=, hex= (the body in hexadecimal)
  download routes         /downloads/tasks/<n>/file, /timelapse/videos/<n>, /videos/<n>/file,
                          /snapshots/<n>, /zstack/<n>, .../overlay-file and the like; query keys:
                          size=<bytes> (default 1048576), name=<file name>, nolength=1 (no
                          Content-Length), cut=<bytes> (end the body early), status=<code>
                          The body's byte at offset i is i % 251.
  /exports/<name>         the same file under a path that is no download route (a file the page
                          offers for the browser itself to save); the same query keys

Standard output: "node_id=", "port=", "pairing_code=", "invitation_link=", then "ready", then one line
per event, among them "viewer_connected node=<id> path=<path>", "auth_succeeded",
"auth_refused reply=8101", "viewer_closed code=<n> reason=<text>".

Commands on standard input, one per line (each answered "ok <command>" or "error <text>"):
  auth MODE | health MODE  change the fault switches as above
  drop                     close every viewer connection (code 0)
  stop | start             stop listening / listen again with the same key and port
  restart [MS]             stop, wait MS milliseconds (default 0), start
  closes                   list the recorded viewer closes as "viewer_closed ..." lines
  quit                     end the program
)";

std::mutex out_mutex;
// Guards std::cout: lines come from command coroutines on the io thread and from whatever the
// simulator passes to its event sink, and the lock keeps each line whole. std::endl flushes after
// every line, so a harness reading through a pipe sees each line as soon as it is printed rather
// than when a buffer fills.
void print(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

// Accepts only a whole decimal text, because from_chars must use up every character: "8080" gives
// 8080, while "", "80 ", "+80", "-1" and a value past the range of unsigned long give nothing.
// Callers check their own bounds afterwards.
std::optional<unsigned long> number(std::string_view s) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<asio::ip::udp::endpoint> parse_target(std::string_view text) {
    std::string host(text);
    unsigned long port = kBeaconPort;
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(']') == std::string_view::npos ? text.find(':') == colon
                                                                                    : colon > text.find(']')) {
        auto p = number(text.substr(colon + 1));
        if (!p || *p == 0 || *p > 65535) return std::nullopt;
        port = *p;
        host = std::string(text.substr(0, colon));
    }
    // make_address wants an IPv6 address without its brackets, so "[::1]" becomes "::1" here. Any
    // text it still cannot parse yields nothing, and the caller turns that into a usage error.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// The key path when --key-file is absent: $XDG_DATA_HOME first, then $HOME/.local/share, and last
// host.key in the working directory. A variable set to an empty text counts as unset, because of
// the *d and *h tests.
std::filesystem::path default_key_file() {
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) return std::filesystem::path(d) / "zerny-host-sim" / "host.key";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".local" / "share" / "zerny-host-sim" / "host.key";
    return "host.key";
}

// Exit status 2 marks a bad command line. A simulator that fails to start exits with 1 instead
// (see status in main).
[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "zerny-host-sim: " << text << "\n";
    std::exit(2);
}

// Runs one stdin line on the io thread. Only the first two whitespace-separated words count, so
// "restart 500 extra" acts as "restart 500". Each line is spawned as its own coroutine, so a
// restart that is waiting does not hold back lines posted after it. The shared_ptr keeps the
// simulator alive across the awaits.
asio::awaitable<void> run_command(std::shared_ptr<HostSim> sim, std::string line, asio::io_context& io) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    // A blank line gets no answer at all. Every other line gets exactly one "ok" or "error" line,
    // because each error path returns before the closing print.
    if (cmd.empty()) co_return;
    if (cmd == "auth") {
        auto m = parse_auth_mode(arg);
        if (!m) { print("error unknown auth mode: " + arg); co_return; }
        sim->set_auth_mode(*m);
    } else if (cmd == "health") {
        auto m = parse_health_mode(arg);
        if (!m) { print("error unknown health mode: " + arg); co_return; }
        sim->set_health_mode(*m);
    } else if (cmd == "drop") {
        sim->drop_all_connections();
    } else if (cmd == "stop") {
        sim->stop();
    } else if (cmd == "start" || cmd == "restart") {
        if (cmd == "restart") {
            // "restart" alone waits 0 ms. "restart abc" is refused before anything has stopped, so
            // a bad argument leaves the listener running.
            auto ms = arg.empty() ? std::optional<unsigned long>(0) : number(arg);
            if (!ms) { print("error restart wants milliseconds"); co_return; }
            sim->stop();
            // The timer runs on the same io_context, so lines posted while it waits, a "start"
            // among them, are run in the meantime, before this restart resumes.
            asio::steady_timer t(io, std::chrono::milliseconds(*ms));
            co_await t.async_wait(asio::use_awaitable);
        }
        // "start" and the second half of "restart" both go through resume(). When it fails, the
        // error text is the only answer and no "ok" follows.
        auto resume = sim->resume();
        auto st = co_await std::move(resume);
        if (!st) { print("error " + st.error().text()); co_return; }
    } else if (cmd == "closes") {
        // Each recorded close becomes one line in the same form as the live event, and "ok closes"
        // then ends the list, so a reader can collect lines up to the ok.
        for (const auto& c : sim->viewer_closes())
            print("viewer_closed code=" + std::to_string(c.info.code) + " reason=" + c.info.reason);
    } else if (cmd == "quit") {
        // The answer goes out first, because io.stop() makes io.run() return and main then ends
        // the process at once.
        print("ok quit");
        sim->stop();
        io.stop();
        co_return;
    } else {
        print("error unknown command: " + cmd);
        co_return;
    }
    print("ok " + cmd);
}

}  // namespace

// Parses the options into a HostSimConfig, starts the simulator inside the io_context, and hands
// stdin lines to run_command. The simulator is touched by start, the signal handler and the
// commands, and all of these run on the one thread that calls io.run().
int main(int argc, char** argv) {
    HostSimConfig config;
    bool exit_on_eof = false;
    config.key_file = default_key_file();
    config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::broadcast(), kBeaconPort);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as this option's value and moves i past it. An option standing
        // last with no value is a usage error, not something silently ignored.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--key-file") {
            config.key_file = value();
        } else if (arg == "--port") {
            auto v = value();
            auto p = number(v);
            // 0 is allowed and, as the usage text says, means any free port. Values above 65535
            // are refused before the narrowing cast.
            if (!p || *p > 65535) usage_error("--port: not a port: " + v);
            config.port = static_cast<std::uint16_t>(*p);
        } else if (arg == "--ipv4-only") {
            config.ipv4_only = true;
        } else if (arg == "--relay") {
            auto v = value();
            // Only the scheme is checked here; the rest of the URL is taken as given.
            if (!v.starts_with("http://") && !v.starts_with("https://")) usage_error("--relay: not an http(s) URL: " + v);
            config.relays.push_back(v);
        } else if (arg == "--credential") {
            config.credential = value();
        } else if (arg == "--name") {
            config.name = value();
        } else if (arg == "--beacon-target") {
            auto v = value();
            config.beacon_target = parse_target(v);
            if (!config.beacon_target) usage_error("--beacon-target: not an address: " + v);
        } else if (arg == "--beacon-interval-ms") {
            auto v = value();
            auto ms = number(v);
            // A zero interval is refused; there is no upper bound.
            if (!ms || *ms == 0) usage_error("--beacon-interval-ms: not a positive number: " + v);
            config.timing.beacon_interval = std::chrono::milliseconds(*ms);
        } else if (arg == "--exit-on-stdin-eof") {
            exit_on_eof = true;
        } else if (arg == "--no-beacon") {
            config.beacon_target.reset();
        } else if (arg == "--still-page") {
            config.still_front_page = true;
        } else if (arg == "--auth") {
            auto v = value();
            auto m = parse_auth_mode(v);
            if (!m) usage_error("--auth: unknown mode: " + v);
            config.auth = *m;
        } else if (arg == "--upstream") {
            auto v = value();
            auto colon = v.rfind(':');
            std::string host = colon == std::string::npos ? v : v.substr(0, colon);
            if (host == "localhost") host = "127.0.0.1";
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            std::error_code ec;
            auto addr = asio::ip::make_address(host, ec);
            auto port = colon == std::string::npos ? std::nullopt : number(std::string_view(v).substr(colon + 1));
            if (ec || !port || *port == 0 || *port > 65535) usage_error("--upstream: not HOST:PORT: " + v);
            config.upstream = asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(*port));
        } else if (arg == "--health") {
            auto v = value();
            auto m = parse_health_mode(v);
            if (!m) usage_error("--health: unknown mode: " + v);
            config.health = *m;
        } else {
            usage_error("unknown option " + std::string(arg) + " (see --help)");
        }
    }

    asio::io_context io;
    std::shared_ptr<HostSim> sim;
    // The exit status passed to _Exit. It stays 0 unless starting the simulator fails.
    int status = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The lambda captures by reference. config, sim and status are locals of main that
            // live until io.run() returns, so the references stay valid for as long as the
            // coroutine runs.
            auto start = HostSim::start(io.get_executor(), config);
            auto started = co_await std::move(start);
            // A failure to start is reported on stderr and stops the loop, so main exits with
            // status 1 and never prints "ready".
            if (!started) {
                std::cerr << "zerny-host-sim: " << started.error().text() << std::endl;
                status = 1;
                io.stop();
                co_return;
            }
            // sim is set before the event sink and the first lines. Stdin lines handled before
            // this point are answered "error not ready". A harness waits for "ready", which comes
            // after node_id, port, pairing_code and invitation_link.
            sim = *started;
            sim->set_event_sink(print);
            print("node_id=" + node_key_hex(sim->node_id()));
            print("port=" + std::to_string(sim->port()));
            print("pairing_code=" + sim->pairing_code());
            print("invitation_link=" + sim->invitation_link());
            print("ready");
        },
        asio::detached);

    // SIGINT and SIGTERM stop the simulator when it has started, then end the loop. The status is
    // left as it was, so a signal after a good start exits with 0.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        if (sim) sim->stop();
        io.stop();
    });

    // Commands come from a reader thread, which hands each line to the io thread.
    std::thread reader([&io, &sim, exit_on_eof] {
        // The blocking getline stays off the io thread. Each line is copied into a posted handler,
        // so sim is read and used only on the io thread.
        std::string line;
        while (std::getline(std::cin, line)) {
            asio::post(io, [&io, &sim, line] {
                if (!sim) {
                    print("error not ready");
                    return;
                }
                asio::co_spawn(io, run_command(sim, line, io), asio::detached);
            });
        }
        // At the end of input the simulator is stopped only with --exit-on-stdin-eof. Otherwise
        // the thread just ends and the program runs on until quit or a signal.
        if (exit_on_eof)
            asio::post(io, [&io, &sim] {
                if (sim) sim->stop();
                io.stop();
            });
    });
    // Detached rather than joined, because getline may never return. The _Exit below ends the
    // process with this thread still in it.
    reader.detach();
    io.run();
    // Stops the simulator again after the loop, whichever path stopped it first.
    if (sim) sim->stop();
    // _Exit skips the stream flushing that exit performs, so standard output is flushed by hand
    // first.
    std::cout.flush();
    std::_Exit(status);  // the reader thread may still sit in getline
}
