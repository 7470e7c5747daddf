// zerny-viewer-cli connect: connects to a host from its pairing code, prints the status and the
// proxy address, and serves the proxy until interrupted.
#include <asio/any_io_executor.hpp>
#include <asio/signal_set.hpp>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "session/connect_commands.h"
#include "session/controller.h"
#include "session/run_time.h"
#include "session/viewer_status.h"
#include "store/preferences.h"
#include "store/stored_config.h"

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
//   storing    (the IPv4-only preference): it ends at once, but never half-way through writing the
//               file: a write under way is finished first, a save still waiting for another
//               process's lock file is given up (nothing written).
//   connecting: a running attempt is cancelled and the command fails; before the attempt exists
//               (the configuration is read first) nothing is under way and the program ends at once.
//   serving:    the session is disconnected and the program ends.
// A second signal in any stage ends the program at once, though never in the middle of writing the
// configuration: a save under way (the preference, or the connect's port and recent entry) is
// finished first, so that neither its change nor its temporary file is left half-done.
class Interruption {
public:
    enum class Stage { reading, storing, connecting, serving };

    explicit Interruption(asio::any_io_executor on) : signals_(on, SIGINT, SIGTERM) { wait(); }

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
        store::hold_config_until_exit();
        std::cout << std::flush;
        std::cerr << "zerny-viewer-cli: interrupted\n" << std::flush;
        std::_Exit(128 + signal);
    }

    void wait() {
        signals_.async_wait([this](const asio::error_code& ec, int signal) {
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                if (signal_ != 0 || stage_ == Stage::reading || stage_ == Stage::storing) end_now(signal);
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
    // First of all, so that no signal finds the program without its handler. The run time ends in
    // its own order (session/run_time.h); the signals go before its pool, whose work they are.
    session::RunTime run_time;
    Interruption interruption(run_time.executor());
    struct StopPool {
        Interruption& interruption;
        session::RunTime& run_time;
        void operator()() {
            interruption.stop();
            run_time.stop_pool();
        }
        ~StopPool() { (*this)(); }  // also on the early returns
    } stop_pool{interruption, run_time};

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

    // The endpoint and the proxy's copy loops run on the run time's data path. The pool stops
    // before the controller goes, on every return below.
    session::ViewerController controller(run_time);

    // A session that exists already (connected just before the signal) is left as on any
    // interruption once the reply is in.
    interruption.enter(Interruption::Stage::connecting,
                       [&controller] { return controller.cancel_connect() || !controller.sessions().empty(); });
    auto reply = run_time.run(session::connect_viewer(nullptr, controller, *code, port, false));
    if (!reply) {
        std::cerr << reply.error().text() << '\n';
        stop_pool();
        return interruption.interrupted() ? interruption.status() : 1;
    }
    interruption.enter(Interruption::Stage::serving);
    if (interruption.interrupted()) {
        controller.disconnect_all();
        stop_pool();
        return interruption.status();
    }
    std::cout << session::viewer_status_to_json(reply.value()) << '\n';
    auto status = controller.current_status();
    std::cout << "proxy: " << status.proxyUrl.value_or("-") << '\n' << std::flush;

    interruption.wait_for_signal();
    controller.disconnect_all();
    stop_pool();
    return 0;
}

} // namespace zerny::cli
