// The page bridge: `window.__ZERNY__` in every program page's top frame, the calls it makes (checked,
// then the built-in "plugin:" commands as granted, or the program's commands), their answers from
// any thread, and the scripts and events the program sends to its pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "platform/webview/page_api.h"
#include "platform/webview/bridge.h"
#include "platform/webview/window_frame.h"

namespace zerny::platform::webview {

namespace {

// ---- one page call ------------------------------------------------------------------------------

// Holds a WebKit reply until the program answers it, from whatever thread that happens on.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // The last holder may be a run-time thread; WebKit's objects are let go on the GTK thread.
    ~PendingReply() {
        App::run_on_gui([reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    // The answer goes over as JSON text that the page parses itself: an object value handed to
    // WebKit reaches the page with its keys in no particular order.
    void send(const nlohmann::ordered_json& answer) {
        std::string text = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

PageReply page_reply(std::shared_ptr<PendingReply> pending) {
    auto answer = [pending](nlohmann::ordered_json message) {
        if (pending->answered.exchange(true)) return;
        App::run_on_gui([pending, message = std::move(message)] { pending->send(message); });
    };
    return PageReply{
        [answer](nlohmann::ordered_json result) { answer({{"ok", true}, {"value", std::move(result)}}); },
        [answer](std::string error) { answer({{"ok", false}, {"error", std::move(error)}}); },
    };
}

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const nlohmann::ordered_json& answer) {
    PendingReply pending(reply, jsc_value_get_context(message));
    pending.send(answer);
}

std::string string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    g_object_unref(value);
    return text;
}

nlohmann::json json_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    nlohmann::json result;
    if (!jsc_value_is_undefined(value)) {
        char* raw = jsc_value_to_json(value, 0);
        if (raw) result = nlohmann::json::parse(raw, nullptr, false);
        g_free(raw);
        if (result.is_discarded()) result = nullptr;
    }
    g_object_unref(value);
    return result;
}

bool bool_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    bool result = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    g_object_unref(value);
    return result;
}

// The built-in commands the page API itself sends. Anything else named "plugin:" is refused.
void run_builtin(Window& window, const std::string& command, const nlohmann::json& args, PageReply reply) {
    const auto& grants = window.app->config.grants;
    auto grant = grants.find(command);
    bool granted = grant != grants.end() && grant->second.contains(window.label);
    bool built_in = command == "plugin:event|listen" || command == "plugin:event|unlisten" ||
                    command == "plugin:window|internal_toggle_maximize";
    if (!granted || !built_in) {
        reply.reject(command + " not allowed: the command is not granted to window \"" + window.label + "\"");
        return;
    }
    if (command == "plugin:window|internal_toggle_maximize") {
        toggle_maximize(window);
        reply.resolve(nullptr);
        return;
    }
    // Listeners live in the page; the native side only decides whether the page may listen. A
    // page never sends events itself, so nothing a page does reaches the program's own listeners.
    if (command == "plugin:event|listen") {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            reply.reject("invalid args `event` for command `listen`: a string is required");
            return;
        }
        reply.resolve(args.value("handler", nlohmann::json(nullptr)));
        return;
    }
    reply.resolve(nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Three checks: the sender knows the secret (only the top frame's injected script does), the
    // view shows a program page, and the message has the expected shape.
    bool trusted = jsc_value_is_object(message) && is_program_uri(webkit_web_view_get_uri(window->view)) &&
                   string_property(message, "secret") == window->app->secret;
    if (!trusted) {
        webkit_script_message_reply_return_error_message(reply, "forbidden");
        return TRUE;
    }
    if (bool_property(message, "drag")) {
        begin_move(*window);
        reply_now(reply, message, {{"ok", true}, {"value", nullptr}});
        return TRUE;
    }
    std::string command = string_property(message, "command");
    nlohmann::json args = json_property(message, "args");
    PageReply answer = page_reply(std::make_shared<PendingReply>(reply, jsc_value_get_context(message)));
    if (command.starts_with("plugin:")) {
        run_builtin(*window, command, args, std::move(answer));
    } else if (window->app->config.on_command) {
        window->app->config.on_command(window->label, command, std::move(args), std::move(answer));
    } else {
        answer.reject("command " + command + " not found");
    }
    return TRUE;
}

}  // namespace

// The window's content manager: the bridge's message handler, and the page API script for the top
// frame of every program page.
void add_page_bridge(Window& window) {
    window.content = webkit_user_content_manager_new();
    std::string handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content, handler.c_str(), nullptr);
    g_signal_connect(window.content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), &window);
    std::string pattern = std::string(app_scheme) + "://*/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    std::string script = page_api_script(window.app->secret);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window.content, user_script);
    webkit_user_script_unref(user_script);
}

void deliver_or_queue(Window& window, std::string script) {
    if (window.page_ready)
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    else
        window.waiting_scripts.push_back(std::move(script));
}

Status App::eval(std::string_view label, std::string script) {
    if (on_gui_thread() && !impl_->find(label)) return no_window(label);
    post_to_gui([impl = impl_.get(), label = std::string(label), script = std::move(script)] {
        if (Window* window = impl->find(label))
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
    return {};
}

Status App::emit(std::string_view event, const nlohmann::json& payload) {
    std::string script = event_dispatch_script(nlohmann::json(std::string(event)).dump(),
                                               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    run_on_gui([impl = impl_.get(), script = std::move(script)] {
        for (auto& [label, window] : impl->windows) deliver_or_queue(*window, script);
    });
    return {};
}

}  // namespace zerny::platform::webview
