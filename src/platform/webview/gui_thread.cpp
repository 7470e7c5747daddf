// The GTK thread: the one that built the App, and how work from any thread gets run on it.
#include <gtk/gtk.h>

#include <functional>
#include <thread>

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

namespace {

gboolean run_function(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void App::run_on_gui(std::function<void()> work) {
    if (on_gui_thread()) {
        work();
        return;
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(work)),
                               delete_function);
}

void App::post_to_gui(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_function, new std::function<void()>(std::move(work)), delete_function);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool App::on_gui_thread() { return std::this_thread::get_id() == App::Impl::gui_thread; }

}  // namespace zerny::platform::webview
