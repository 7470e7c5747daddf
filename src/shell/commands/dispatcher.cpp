/*
 * Routes each page call by command name to a handler. The nineteen synchronous handlers run at
 * once on the calling thread, and the five asynchronous ones are spawned as tasks on
 * context.executor, wrapped in answer_always. A Call bundles the context, the calling window, the
 * command, a copy of the arguments and the reply; every handler path ends in one answer or one
 * refusal through it. The argument helpers turn missing or mistyped keys into one uniform error
 * text, and decode refuses the call at the first such failure, so a handler only has to return.
 */
#include "shell/commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/outside_text.h"
#include "common/version.h"
#include "session/async.h"
#include "session/connect_commands.h"
#include "session/diagnostics_checks.h"
#include "session/probe.h"
#include "session/remote_window.h"
#include "shell/commands/command_bodies.h"
#include "shell/commands/window_rules.h"
#include "store/preferences.h"
#include "store/recent_connections.h"

namespace zerny::shell {

namespace {

using nlohmann::json;
// Answers keep the key order the engine and the store wrote.
using reply_json = nlohmann::ordered_json;

// One page call, owned whole so that an asynchronous command can take it into its task.
struct Call {
    // Held by reference, so the context must outlive every task that holds a Call.
    ShellContext& context;
    std::string window;
    std::string command;
    json args;
    platform::webview::PageReply reply;

    void answer(reply_json value) { reply.resolve(std::move(value)); }
    void refuse(std::string text) { reply.reject(std::move(text)); }
    template <typename T>
    void answer_result(Result<T> result) {
        if (result) answer(reply_json(std::move(result).value()));
        else refuse(result.error().text());
    }
    void answer_status(const Status& status) {
        if (status) answer(nullptr);
        else refuse(status.error().text());
    }
};

// ---- Argument decoding. Every failure reads the same way, naming the argument and the command. ----

std::string shown_value(const json& value) {
    // Dumps compactly and cuts anything over 48 bytes to its first 45 plus "...", so the shown
    // value is at most 48 bytes whatever the argument holds.
    std::string text = value.dump();
    if (text.size() > 48) text = text.substr(0, 45) + "...";
    return text;
}

// Example: a number 42 for hostNodeId in connect_recent_viewer reads "invalid argument hostNodeId
// of command connect_recent_viewer: expected a string, got 42".
Error argument_error(const Call& call, std::string_view key, std::string_view expected, std::string_view got) {
    return Error("invalid argument " + std::string(key) + " of command " + call.command + ": expected " +
                 std::string(expected) + ", got " + std::string(got));
}

// A value that is not an object holds no keys.
const json* find_argument(const Call& call, const char* key) {
    // Arrays, null and scalars as args make every key look missing, so a required key then fails
    // with the "key is missing" text.
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

Result<std::string> required_text(const Call& call, const char* key) {
    const json* value = find_argument(call, key);
    // Null counts as present but wrong here and is shown as null, unlike the optional readers
    // below, where null is the same as a missing key.
    if (!value) return argument_error(call, key, "a string", "nothing (the key is missing)");
    if (!value->is_string()) return argument_error(call, key, "a string", shown_value(*value));
    return value->get<std::string>();
}

Result<std::optional<std::uint16_t>> optional_port(const Call& call, const char* key) {
    const json* value = find_argument(call, key);
    // Missing and null both give an empty optional; only a present, non-null value is checked.
    if (!value || value->is_null()) return std::optional<std::uint16_t>();
    constexpr std::string_view expected = "an integer from 0 to 65535 or null";
    // Unsigned is tested first because the JSON library stores non-negative parsed integers as
    // unsigned. Negative ones land in the signed branch and fail its range, and a float such as
    // 80.0 fits neither branch. 65536, -1 and 80.0 all get the error below.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n <= 65535) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
    } else if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= 65535) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
    }
    return argument_error(call, key, expected, shown_value(*value));
}

Result<std::optional<bool>> optional_bool(const Call& call, const char* key) {
    const json* value = find_argument(call, key);
    if (!value || value->is_null()) return std::optional<bool>();
    // Only true and false pass; 0, 1 or "true" are refused with their dumped value.
    if (!value->is_boolean()) return argument_error(call, key, "true, false or null", shown_value(*value));
    return std::optional<bool>(value->get<bool>());
}

// Decodes one argument into `out`; on failure rejects the call and answers false.
template <typename T>
bool decode(Call& call, Result<T> decoded, T& out) {
    // The refusal is sent here, so a caller that gets false must return without answering again.
    if (!decoded) {
        call.refuse(decoded.error().text());
        return false;
    }
    out = std::move(decoded).value();
    return true;
}

reply_json status_list(const std::vector<session::ViewerStatus>& statuses) {
    reply_json list = reply_json::array();
    for (const auto& s : statuses) list.push_back(session::serialize_viewer_status(s));
    return list;
}

reply_json preferences_json(const store::ViewerPreferences& preferences) {
    return store::viewer_preferences_json(preferences);
}

// A body's reply that the engine already wrote as JSON text.
reply_json parse_reply(const std::string& text) { return reply_json::parse(text); }

// ---- The synchronous commands, on the GTK thread. ----

void quit_app(Call& call) {
    // Sessions are disconnected before exit is requested; the null answer is sent after
    // exit_program returns.
    call.context.controller.disconnect_all();
    call.context.windows->exit_program(0);
    call.answer(nullptr);
}

void close_window_command(Call& call) {
    call.answer_status(close_window(*call.context.windows, call.context.controller, call.window));
}

void minimize_window_command(Call& call) { call.answer_status(call.context.windows->minimize(call.window)); }

void toggle_maximize_window_command(Call& call) {
    call.answer_status(toggle_maximize_window(*call.context.windows, call.window));
}

void get_viewer_status(Call& call) {
    call.answer(session::serialize_viewer_status(call.context.controller.current_status()));
}

void get_viewer_sessions(Call& call) { call.answer(status_list(call.context.controller.sessions())); }

void get_viewer_app_info_command(Call& call) { call.answer(viewer_app_info_json()); }

void get_viewer_preferences(Call& call) { call.answer(preferences_json(store::load_viewer_preferences())); }

// A failed store change is refused without a broadcast; a success first tells every page, then
// answers the caller with the preferences the store returned.
void answer_preferences(Call& call, Result<store::ViewerPreferences> changed) {
    if (!changed) return call.refuse(changed.error().text());
    announce_preferences_changed(*call.context.windows);
    call.answer(preferences_json(changed.value()));
}

void save_viewer_preferences(Call& call) {
    std::optional<std::uint16_t> default_port;
    std::optional<bool> auto_open_remote, ipv4_only;
    // Arguments are decoded in order and the first bad one stops the command, so nothing is saved
    // unless all three are valid.
    if (!decode(call, optional_port(call, "defaultPort"), default_port)) return;
    if (!decode(call, optional_bool(call, "autoOpenRemote"), auto_open_remote)) return;
    if (!decode(call, optional_bool(call, "ipv4Only"), ipv4_only)) return;
    answer_preferences(call, store::update_viewer_preferences(default_port, auto_open_remote, ipv4_only));
}

void cancel_viewer_connection(Call& call) { call.answer(call.context.controller.cancel_connect()); }

void disconnect_viewer_host_command(Call& call) {
    std::string host_node_id;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) return;
    call.answer(status_list(disconnect_viewer_host(*call.context.windows, call.context.controller, host_node_id)));
}

void disconnect_all_viewer_hosts_command(Call& call) {
    call.answer_status(disconnect_all_viewer_hosts(*call.context.windows, call.context.controller, call.window));
}

void clear_recent_connections(Call& call) { answer_preferences(call, store::clear_stored_recent_connections()); }

void rename_recent_connection(Call& call) {
    std::string host_node_id, display_name;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) return;
    if (!decode(call, required_text(call, "displayName"), display_name)) return;
    answer_preferences(call, store::rename_stored_recent_connection(host_node_id, display_name));
}

void remove_recent_connection(Call& call) {
    std::string host_node_id;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) return;
    answer_preferences(call, store::remove_stored_recent_connection(host_node_id));
}

void get_viewer_diagnostics(Call& call) {
    call.answer(call.context.controller.diagnostics_report(kProductVersion));
}

void export_viewer_diagnostics(Call& call) {
    call.answer_result(call.context.controller.export_diagnostics(kProductVersion));
}

void open_download_folder_command(Call& call) {
    std::string path;
    if (!decode(call, required_text(call, "path"), path)) return;
    call.answer_status(open_download_folder(path));
}

void cancel_viewer_download(Call& call) {
    std::string id;
    if (!decode(call, required_text(call, "id"), id)) return;
    // Once the id decodes, a context without a cancel_download callback answers as if the download
    // were unknown.
    if (!call.context.cancel_download) return call.refuse("download task not found or already finished");
    call.answer_status(call.context.cancel_download(std::move(id)));
}

// ---- The asynchronous commands: each runs whole in a task of the run time, decoding included. ----

asio::awaitable<void> connect_viewer(Call call) {
    // The Call is taken by value, so the task owns its arguments and reply after
    // dispatch_viewer_command has returned; a decoding failure refuses before any connect starts.
    std::string pairing_code;
    std::optional<std::uint16_t> preferred_port;
    std::optional<bool> auto_open_remote;
    if (!decode(call, required_text(call, "pairingCode"), pairing_code)) co_return;
    if (!decode(call, optional_port(call, "preferredPort"), preferred_port)) co_return;
    if (!decode(call, optional_bool(call, "autoOpenRemote"), auto_open_remote)) co_return;
    auto status = co_await session::connect_viewer(call.context.windows, call.context.controller, std::move(pairing_code),
                                                   preferred_port, auto_open_remote);
    // co_return of the void refuse call both sends the error text and ends the coroutine.
    if (!status) co_return call.refuse(status.error().text());
    call.answer(session::serialize_viewer_status(status.value()));
}

asio::awaitable<void> connect_recent_viewer(Call call) {
    std::string host_node_id;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) co_return;
    auto status =
        co_await session::connect_recent_viewer(call.context.windows, call.context.controller, std::move(host_node_id));
    if (!status) co_return call.refuse(status.error().text());
    call.answer(session::serialize_viewer_status(status.value()));
}

asio::awaitable<void> check_viewer_connection(Call call) {
    std::string host_node_id;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) co_return;
    auto status = co_await session::check_viewer_connection(call.context.controller, std::move(host_node_id));
    if (!status) co_return call.refuse(status.error().text());
    // The session layer answers JSON text, which is parsed so that it is sent as a value rather
    // than a string; invalid text throws, and answer_always turns that into a refusal.
    call.answer(parse_reply(status.value()));
}

asio::awaitable<void> open_remote_window_for_host(Call call) {
    std::string host_node_id;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) co_return;
    // Nothing here is awaited, so the command completes within the task's first run, and its
    // Status is the answer.
    call.answer_status(
        session::open_remote_window_for_host(call.context.controller, *call.context.windows, host_node_id));
}

asio::awaitable<void> run_viewer_diagnostics(Call call) {
    std::string host_node_id;
    if (!decode(call, required_text(call, "hostNodeId"), host_node_id)) co_return;
    auto checks = co_await session::run_viewer_diagnostics(call.context.controller, std::move(host_node_id));
    // Diagnostics return plain text, not a Result, so the only refusal path is a throw, which
    // answer_always handles.
    call.answer(parse_reply(checks));
}

// Keeps the promise of exactly one answer when a task ends by an exception: the page gets
// "命令执行失败" over the exception's text, and the exception goes on to the task's end, which logs it.
asio::awaitable<void> answer_always(asio::awaitable<void> (*body)(Call), Call call) {
    // The reply is kept aside because call moves into body, and its resolve and reject are
    // replaced with guarded wrappers just below.
    platform::webview::PageReply reply = call.reply;
    // Both wrappers and this frame share the flag, so whichever of resolve, reject or the final
    // refusal comes first is sent and the others are dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // An answer that throws on its way out counts as none, so that the rejection below still goes.
    auto once = [answered](auto& inner, auto value) {
        if (answered->exchange(true)) return;
        try {
            inner(std::move(value));
        } catch (...) {
            answered->store(false);
            throw;
        }
    };
    // Both wrappers hold copies of once and therefore the same flag; mutable lets the captured
    // inner callback take its argument by move.
    call.reply.resolve = [once, inner = reply.resolve](reply_json value) mutable { once(inner, std::move(value)); };
    call.reply.reject = [once, inner = reply.reject](std::string text) mutable { once(inner, std::move(text)); };
    // This default text stays when the exception has an empty message or is not a std::exception;
    // otherwise the message passes through outside_text with this text added as context.
    Error failure("命令执行失败");
    std::exception_ptr thrown;
    try {
        co_await body(std::move(call));
        co_return;
    } catch (const std::exception& e) {
        thrown = std::current_exception();
        if (*e.what()) failure = Error(outside_text(e.what())).context("命令执行失败");
    } catch (...) {
        thrown = std::current_exception();
    }
    // If the body answered before it threw, nothing more is sent; either way the exception is
    // rethrown afterwards.
    if (!answered->exchange(true)) reply.reject(failure.text());
    std::rethrow_exception(thrown);
}

struct SyncCommand {
    std::string_view name;
    void (*run)(Call&);
};
struct AsyncCommand {
    std::string_view name;
    asio::awaitable<void> (*run)(Call);
};

constexpr std::array<SyncCommand, 19> sync_commands{{
    {"quit_app", quit_app},
    {"close_window", close_window_command},
    {"minimize_window", minimize_window_command},
    {"toggle_maximize_window", toggle_maximize_window_command},
    {"get_viewer_status", get_viewer_status},
    {"get_viewer_sessions", get_viewer_sessions},
    {"get_viewer_app_info", get_viewer_app_info_command},
    {"get_viewer_preferences", get_viewer_preferences},
    {"save_viewer_preferences", save_viewer_preferences},
    {"cancel_viewer_connection", cancel_viewer_connection},
    {"disconnect_viewer_host", disconnect_viewer_host_command},
    {"disconnect_all_viewer_hosts", disconnect_all_viewer_hosts_command},
    {"clear_recent_connections", clear_recent_connections},
    {"rename_recent_connection", rename_recent_connection},
    {"remove_recent_connection", remove_recent_connection},
    {"get_viewer_diagnostics", get_viewer_diagnostics},
    {"export_viewer_diagnostics", export_viewer_diagnostics},
    {"open_download_folder", open_download_folder_command},
    {"cancel_viewer_download", cancel_viewer_download},
}};

constexpr std::array<AsyncCommand, 5> async_commands{{
    {"connect_viewer", connect_viewer},
    {"connect_recent_viewer", connect_recent_viewer},
    {"check_viewer_connection", check_viewer_connection},
    {"open_remote_window_for_host", open_remote_window_for_host},
    {"run_viewer_diagnostics", run_viewer_diagnostics},
}};

}  // namespace

std::string unknown_command_message(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

bool dispatch_viewer_command(ShellContext& context, std::string_view window_label, std::string_view command,
                             const nlohmann::json& args, platform::webview::PageReply reply) {
    // Lookup is linear and by exact name, and the synchronous table is searched first, so a name
    // in both tables would run only its synchronous handler.
    for (const auto& entry : sync_commands) {
        if (entry.name != command) continue;
        // The window label, command and args are copied into the Call, since the views and
        // reference the caller passes need not outlive a task.
        Call call{context, std::string(window_label), std::string(command), args, std::move(reply)};
        entry.run(call);
        return true;
    }
    for (const auto& entry : async_commands) {
        if (entry.name != command) continue;
        Call call{context, std::string(window_label), std::string(command), args, std::move(reply)};
        // The task is named after the command, and true is returned before the command has
        // answered; the reply comes when the task does.
        session::spawn_task(context.executor, answer_always(entry.run, std::move(call)), entry.name);
        return true;
    }
    // An unknown command answers false without using the reply; unknown_command_message gives its
    // text, "command X not found".
    return false;
}

}  // namespace zerny::shell
