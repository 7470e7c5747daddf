// The user's gestures in the pages. WebKit lets a page open windows only while it handles a gesture
// of the user's, but then as many as it asks for: one click opened 200 windows, or started the
// browser 20 times. As a browser's pop-up blocker does, the program lets each gesture open one
// window, of the program's own or of the user's browser. Every frame tells of a gesture from a
// script world of the program's own, which no page reaches and where only the browser's own events
// are seen, before the page's handlers run; WebKit carries that word to the program ahead of the
// window the handler then asks for.
#include "platform/webview/gestures.h"

namespace zerny::platform::webview {

namespace {

constexpr const char* kGestureWorld = "zerny-gestures";
constexpr const char* kGestureHandler = "zernyGesture";
// What browsers count as a user's activation: a press of a mouse button or a pen, the end of a
// touch, a key other than Escape.
constexpr const char* kGestureScript = R"((() => {
  const tell = () => window.webkit.messageHandlers.zernyGesture.postMessage(0);
  window.addEventListener('pointerdown', (e) => { if (e.isTrusted && e.pointerType !== 'touch') tell(); }, true);
  window.addEventListener('pointerup', (e) => { if (e.isTrusted && e.pointerType === 'touch') tell(); }, true);
  window.addEventListener('keydown', (e) => { if (e.isTrusted && e.key !== 'Escape') tell(); }, true);
})();)";

void on_gesture(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    app->gestures_seen += 1;
}

}  // namespace

void add_gesture_reports(Window& window) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kGestureScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGestureWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(window.content, kGestureHandler, kGestureWorld);
    std::string signal = std::string("script-message-received::") + kGestureHandler;
    g_signal_connect(window.content, signal.c_str(), G_CALLBACK(on_gesture), window.app);
}

bool take_gesture(App::Impl& app) {
    if (app.gestures_used >= app.gestures_seen) return false;
    app.gestures_used = app.gestures_seen;
    return true;
}

void open_in_browser_for_gesture(App::Impl& app, const std::string& uri) {
    if (app.config.open_in_browser && take_gesture(app)) app.config.open_in_browser(uri);
}

}  // namespace zerny::platform::webview
