// zerny-viewer-cli connect: connects to a host from its pairing code, prints the status and the
// proxy address, and serves the proxy until interrupted.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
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

// What a SIGINT or SIGTERM does depends on how far the command has come; none is ever left
// unanswered.
//   reading    (arguments, standard input): the program ends at once.
//   storing    (the IPv4-only preference): it ends as soon as the file is written, never half-way.
//   connecting: a running attempt is cancelled and the command fails; before the attempt exists
//               (the configuration is read first) nothing is under way and the program ends at once.
//   serving:    the session is disconnected and the program ends.
// A second signal in any stage ends the program at once.
class Interruption {
public:
    enum class Stage { reading, storing, connecting, serving };

    explicit Interruption(asio::io_context& io) : signals_(io, SIGINT, SIGTERM) { wait(); }

    // `cancel_attempt` (connecting only) tells whether there was something to cancel or to
    // disconnect; when not, the program ends.
    void enter(Stage stage, std::function<bool()> cancel_attempt = {}) {
        std::lock_guard lock(mutex_);
        stage_ = stage;
        cancel_attempt_ = std::move(cancel_attempt);
    }
    bool interrupted() const {
        std::lock_guard lock(mutex_);
        return signal_ != 0;
    }
    // Returns once a signal has come.
    void wait_for_signal() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return signal_ != 0; });
    }
    // From now on a signal has its default effect: the program is ending anyway.
    void stop() {
        std::error_code ignored;
        signals_.clear(ignored);
        signals_.cancel(ignored);
    }
    // The exit status of a program a signal ended.
    int status() const {
        std::lock_guard lock(mutex_);
        return 128 + signal_;
    }

private:
    [[noreturn]] static void end_now(int signal) {
        std::cout << std::flush;
        std::cerr << "zerny-viewer-cli: interrupted\n" << std::flush;
        std::_Exit(128 + signal);
    }

    void wait() {
        signals_.async_wait([this](const asio::error_code& ec, int signal) {
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                if (signal_ != 0 || stage_ == Stage::reading) end_now(signal);
                signal_ = signal;
                if (stage_ == Stage::connecting && !(cancel_attempt_ && cancel_attempt_())) end_now(signal);
            }
            cv_.notify_all();
            wait();  // the next one too
        });
    }

    asio::signal_set signals_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Stage stage_ = Stage::reading;
    std::function<bool()> cancel_attempt_;
    int signal_ = 0;
};

} // namespace

int run_connect(Arguments args) {
    // First of all, so that no signal finds the program without its handler.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Interruption interruption(io);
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
    struct StopPool {
        Interruption& interruption;
        asio::executor_work_guard<asio::io_context::executor_type>& work;
        std::future<void>& idle;
        asio::io_context& io;
        std::vector<std::thread>& pool;
        void operator()() {
            interruption.stop();
            work.reset();
            if (idle.valid() && idle.wait_for(std::chrono::seconds(2)) != std::future_status::ready) io.stop();
            for (auto& t : pool)
                if (t.joinable()) t.join();
        }
        ~StopPool() { (*this)(); }  // also on the early returns
    } stop_pool{interruption, work, idle_future, io, pool};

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
        interruption.enter(Interruption::Stage::storing);
        auto saved = store::update_viewer_preferences(std::nullopt, std::nullopt, true);
        if (interruption.interrupted()) return interruption.status();
        if (!saved) {
            std::cerr << saved.error().text() << '\n';
            return 1;
        }
    }

    // The endpoint and the proxy's copy loops get a thread of their own; it goes after the
    // controller and before the pool's io_context, which its completions are posted to. The pool
    // stops before either goes, on every return below.
    session::DataPathThread data_path;
    session::ViewerController controller(io.get_executor(), {}, data_path.executor());

    // A session that exists already (connected just before the signal) is left as on any
    // interruption once the reply is in.
    interruption.enter(Interruption::Stage::connecting,
                       [&controller] { return controller.cancel_connect() || !controller.sessions().empty(); });
    auto wrapped = [](session::ViewerController c, std::string text,
                      std::optional<std::uint16_t> p) -> asio::awaitable<std::optional<Result<std::string>>> {
        co_return co_await session::connect_viewer(nullptr, std::move(c), std::move(text), p, false);
    };
    auto reply = asio::co_spawn(io, wrapped(controller, *code, port), asio::use_future).get();
    if (!*reply) {
        std::cerr << reply->error().text() << '\n';
        stop_pool();
        return interruption.interrupted() ? interruption.status() : 1;
    }
    interruption.enter(Interruption::Stage::serving);
    if (interruption.interrupted()) {
        controller.disconnect_all();
        stop_pool();
        return interruption.status();
    }
    std::cout << reply->value() << '\n';
    auto status = controller.current_status();
    std::cout << "proxy: " << status.proxyUrl.value_or("-") << '\n' << std::flush;

    interruption.wait_for_signal();
    controller.disconnect_all();
    stop_pool();
    return 0;
}

} // namespace zerny::cli
