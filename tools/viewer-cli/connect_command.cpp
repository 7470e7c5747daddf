// zerny-viewer-cli connect: connects to a host from its pairing code, prints the status and the
// proxy address, and serves the proxy until interrupted.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <charconv>
#include <csignal>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "session/connect_commands.h"
#include "session/controller.h"
#include "session/data_path.h"
#include "store/preferences.h"

namespace zerny::cli {

namespace {

int connect_usage() {
    std::cerr << "usage: zerny-viewer-cli connect <pairing code | -> [--port N] [--ipv4-only]\n"
                 "  -             read the pairing code from the first line of standard input\n"
                 "                (an argument is visible to every local user; standard input is not)\n"
                 "  --port N      ask for local proxy port N (else the stored default port)\n"
                 "  --ipv4-only   store the IPv4-only preference, as the settings page does, then connect\n";
    return 2;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The first line of standard input, without its line end; nothing when there is none or it is longer
// than any pairing code.
std::optional<std::string> code_from_standard_input() {
    constexpr std::size_t kMaxCodeBytes = 1 << 20;
    std::string line;
    for (int c; (c = std::cin.get()) != std::char_traits<char>::eof() && c != '\n';) {
        if (line.size() == kMaxCodeBytes) return std::nullopt;
        line.push_back(static_cast<char>(c));
    }
    if (line.empty() && std::cin.eof()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace

int run_connect(Arguments args) {
    std::optional<std::string> code;
    std::optional<std::uint16_t> port;
    bool ipv4_only = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port") {
            if (i + 1 >= args.size()) return connect_usage();
            port = parse_port(args[++i]);
            if (!port) {
                std::cerr << "zerny-viewer-cli: invalid port \"" << args[i] << "\"\n";
                return 2;
            }
        } else if (args[i] == "--ipv4-only") {
            ipv4_only = true;
        } else if (!code && !args[i].starts_with("--")) {
            code = std::string(args[i]);
        } else {
            return connect_usage();
        }
    }
    if (!code) return connect_usage();
    if (*code == "-") {
        code = code_from_standard_input();
        if (!code) {
            std::cerr << "zerny-viewer-cli: no pairing code on standard input\n";
            return 2;
        }
    }
    if (ipv4_only) {
        if (auto saved = store::update_viewer_preferences(std::nullopt, std::nullopt, true); !saved) {
            std::cerr << saved.error().text() << '\n';
            return 1;
        }
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    // Lets the run time finish what is under way (closes reaching the host, tasks ending) before it
    // stops; a run time that does not fall idle within 2 s is stopped.
    std::promise<void> idle;
    auto idle_future = idle.get_future();
    std::atomic<unsigned> running{threads};
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            io.run();
            if (--running == 0) idle.set_value();
        });
    auto stop_pool = [&] {
        work.reset();
        if (idle_future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) io.stop();
        for (auto& t : pool) t.join();
    };

    // The endpoint and the proxy's copy loops get a thread of their own; it goes after the
    // controller and before the pool's io_context, which its completions are posted to.
    session::DataPathThread data_path;
    session::ViewerController controller(io.get_executor(), {}, data_path.executor());

    // Ctrl-C during the connect cancels it; afterwards it ends the session.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::promise<void> interrupted;
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        controller.cancel_connect();
        interrupted.set_value();
    });

    auto wrapped = [](session::ViewerController c, std::string text,
                      std::optional<std::uint16_t> p) -> asio::awaitable<std::optional<Result<std::string>>> {
        co_return co_await session::connect_viewer(nullptr, std::move(c), std::move(text), p, false);
    };
    auto reply = asio::co_spawn(io, wrapped(controller, *code, port), asio::use_future).get();
    if (!*reply) {
        std::cerr << reply->error().text() << '\n';
        signals.cancel();
        stop_pool();
        return 1;
    }
    std::cout << reply->value() << '\n';
    auto status = controller.current_status();
    std::cout << "proxy: " << status.proxyUrl.value_or("-") << '\n' << std::flush;

    interrupted.get_future().wait();
    controller.disconnect_all();
    stop_pool();
    return 0;
}

} // namespace zerny::cli
