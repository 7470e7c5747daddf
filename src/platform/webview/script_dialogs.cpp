// Script dialogs (alert, confirm, prompt, leave-page): shown in the program's own dialog, named by the
// host whose page the window shows, stopped for that page when the user says so, and closed when the
// program lets the page go.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/webview/webview_internal.h"

namespace zerny::platform::webview {

namespace {

// The program's pages show no script dialogs, so every one comes from a page in a frame. WebKit does
// not say which frame asked, and any frame may load any other host's page: a dialog is named by the
// host whose page the window shows (never by a frame's address), and stopping the dialogs holds for
// the window's page until the program loads another.
struct OpenDialog {
    Window* window;
    WebKitScriptDialog* dialog;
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
        window.dialogs_stopped = true;
    std::erase(window.open_dialogs, GTK_WIDGET(widget));
    webkit_script_dialog_close(open->dialog);
    webkit_script_dialog_unref(open->dialog);
    gtk_widget_destroy(GTK_WIDGET(widget));
    delete open;
}

}  // namespace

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
    // A stopped page, and a page the program is replacing, get their answer at once.
    if (window->dialogs_stopped || window->program_load || window->committing_host) {
        answer_unasked(dialog);
        return TRUE;
    }
    std::string name = window->page_host ? window->page_host() : "";
    if (name.empty()) name = "网页";
    auto* open = new OpenDialog{window, webkit_script_dialog_ref(dialog)};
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
    gtk_widget_show_all(widget);
    return TRUE;
}

}  // namespace zerny::platform::webview
