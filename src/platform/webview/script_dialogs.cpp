// Script dialogs (alert, confirm, prompt, leave-page): shown in the program's own dialog, named by the
// host whose page is in the window's frame when it asks, stopped for that host's pages when the user
// says so, and closed when the program lets the page go or the host's session ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>

#include "platform/webview/script_dialogs.h"

namespace zerny::platform::webview {

namespace {

// The program's pages show no script dialogs, so every one comes from a page in a frame. WebKit does
// not say which frame asked, and a host's page may frame any other host's pages: a dialog is named by
// the host whose page is in the program page's own frame, known by that frame's proxy port, which
// the frame tells from a script world of the program's that no page reaches. The windows that hosts'
// pages open share their opener's scripts, so only a frame whose parent is the program's page tells.
// Stopping the dialogs holds for that host until the program loads another page, also in the
// windows its pages open.
constexpr const char* kReportWorld = "zerny-frame-reports";
constexpr const char* kReportHandler = "zernyFrameShows";
constexpr const char* kFrameReportScript = R"((() => {
  if (window === window.top || window.parent !== window.top) return;
  const ancestors = location.ancestorOrigins;
  if (!ancestors || ancestors.length !== 1 || ancestors[0] !== '@APP_ORIGIN@') return;
  window.webkit.messageHandlers.zernyFrameShows.postMessage(String(location.origin));
})();)";

// The window whose stop of dialogs holds for this one's: a window a host's page opened shares its
// program window's.
Window& stops_of(Window& window) { return window.program_window ? *window.program_window : window; }

void on_frame_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    // Only a program page's own frames count.
    if (!is_program_uri(webkit_web_view_get_uri(window->view)) || !jsc_value_is_string(message)) return;
    char* origin = jsc_value_to_string(message);
    window->frame_origin = origin ? origin : "";
    g_free(origin);
    if (auto host = shown_host(*window)) {
        window->last_host_origin = window->frame_origin;
        window->last_host_id = host->id;
    }
}

struct OpenDialog {
    Window* window;
    WebKitScriptDialog* dialog;
    std::optional<PageHost> host;  // whose page asked (none: no host's)
    guint check = 0;               // the look at whether that host's session still serves the page
    GtkWidget* entry = nullptr;
    GtkWidget* silence = nullptr;
    bool released = false;  // the program lets the page go: the user's answer is not asked for
};

// The answer to a dialog that is not shown: no to a question, no text, and leaving is allowed.
void answer_unasked(WebKitScriptDialog* dialog) {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
}

void on_dialog_response(GtkDialog* widget, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    bool accepted = response == GTK_RESPONSE_OK && !open->released;
    switch (webkit_script_dialog_get_dialog_type(open->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open->dialog, accepted);
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open->dialog, accepted || open->released);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        if (accepted) webkit_script_dialog_prompt_set_text(open->dialog, gtk_entry_get_text(GTK_ENTRY(open->entry)));
        break;
    default:
        break;
    }
    Window& window = *open->window;
    if (!open->released && open->silence && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(open->silence)))
        stops_of(window).stopped_hosts.insert(open->host ? open->host->id : std::string());
    if (open->check) g_source_remove(open->check);
    std::erase(window.open_dialogs, GTK_WIDGET(widget));
    webkit_script_dialog_close(open->dialog);
    webkit_script_dialog_unref(open->dialog);
    gtk_widget_destroy(GTK_WIDGET(widget));
    delete open;
}

// A dialog whose host's session ended (or whose port another host took) is answered as cancelled:
// it would hold the page, and with it the program's own page, for a host that is gone.
gboolean check_dialog_host(gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    Window& window = *open->window;
    std::optional<PageHost> now = shown_host(window);
    if (now && now->id == open->host->id) return G_SOURCE_CONTINUE;
    open->check = 0;
    open->released = true;
    GtkWidget* widget = nullptr;
    for (GtkWidget* w : window.open_dialogs)
        if (g_object_get_data(G_OBJECT(w), "zerny-dialog") == open) widget = w;
    if (widget) gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

}  // namespace

void add_frame_reports(Window& window) {
    std::string source = kFrameReportScript;
    const std::string_view marker = "@APP_ORIGIN@";
    source.replace(source.find(marker), marker.size(), app_origin);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kReportWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(window.content, kReportHandler, kReportWorld);
    std::string signal = std::string("script-message-received::") + kReportHandler;
    g_signal_connect(window.content, signal.c_str(), G_CALLBACK(on_frame_report), &window);
}

void close_script_dialogs(Window& window) {
    auto dialogs = window.open_dialogs;
    for (GtkWidget* widget : dialogs) {
        auto* open = static_cast<OpenDialog*>(g_object_get_data(G_OBJECT(widget), "zerny-dialog"));
        open->released = true;
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    }
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* window = static_cast<Window*>(data);
    std::optional<PageHost> host = shown_host(*window);
    // A stopped host's page, and a page the program is replacing, get their answer at once.
    if (stops_of(*window).stopped_hosts.contains(host ? host->id : std::string()) || window->program_load ||
        window->program_committing) {
        answer_unasked(dialog);
        return TRUE;
    }
    std::string name = host && host->name ? host->name() : "";
    if (name.empty()) name = "网页";
    auto* open = new OpenDialog{window, webkit_script_dialog_ref(dialog), host};
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    std::string title = name + " 的网页消息";
    GtkWidget* widget = gtk_dialog_new_with_buttons(title.c_str(), GTK_WINDOW(window->toplevel),
                                                    GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                    nullptr, nullptr);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(widget), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(widget));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    GtkWidget* from = gtk_label_new(("来自 " + name + " 的网页：").c_str());
    gtk_label_set_xalign(GTK_LABEL(from), 0);
    gtk_container_add(GTK_CONTAINER(area), from);
    GtkWidget* message = gtk_label_new(webkit_script_dialog_get_message(dialog));
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_container_add(GTK_CONTAINER(area), message);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = gtk_entry_new();
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        gtk_entry_set_text(GTK_ENTRY(open->entry), text ? text : "");
        gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
        gtk_container_add(GTK_CONTAINER(area), open->entry);
    }
    if (type != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        open->silence = gtk_check_button_new_with_mnemonic("不再显示此网页的对话框(_S)");
        gtk_container_add(GTK_CONTAINER(area), open->silence);
    }
    g_object_set_data(G_OBJECT(widget), "zerny-dialog", open);
    window->open_dialogs.push_back(widget);
    g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response), open);
    if (host) open->check = g_timeout_add(guint(window->app->config.timing.dialog_host_check.count()), check_dialog_host, open);
    gtk_widget_show_all(widget);
    return TRUE;
}

}  // namespace zerny::platform::webview
