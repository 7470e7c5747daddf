// The program's own addresses ("zerny-app://app/..."): serving the program's pages, to the program's
// own pages only, and the navigation rules that keep those pages in their windows (no frame ever
// shows one) and every other document out of a window's top frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/webview/gestures.h"
#include "platform/webview/program_scheme.h"
#include "platform/webview/top_page.h"

namespace zerny::platform::webview {

// The program's pages stay in their windows, and only the program moves them. WebKit does not say
// which frame a navigation is for until its response, so: a program address is loaded only where
// the program asked for it (no frame ever shows a program page; navigation_allowed holds the rules
// for each address), a top-level load of anything else is refused once its response is known (but in
// a window a host's page opened, whose top page is a host's, but never at an address outside every
// host: the user's browser gets that), and only hosts' pages open new windows. A link that the user
// follows in a host's page to an address outside every host opens in the browser too, as one aimed
// at a new window does.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (window->page_host) return FALSE;  // on to on_create, which decides where it opens
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_program_uri(uri) &&
            !window->opened_by_page) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (window->opened_by_page && webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            outside_every_host(window->page_host, uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            open_in_browser_for_gesture(*window->app, uri);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!navigation_allowed(*window, uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A window a host's page opened, and every frame in it, shows its own host's pages only:
        // another proxy port of this machine is another host's, or no one's.
        if (auto port = proxy_port(uri ? uri : ""); window->opened_by_page && port && *port != window->own_port) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (window->page_host && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action) && outside_every_host(window->page_host, uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            open_in_browser_for_gesture(*window->app, uri);
            return TRUE;
        }
    }
    return FALSE;
}

// Answers a request for a program address with the page file its path names.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = "/";
    if (auto start = uri.find('/', app_scheme.size() + 3); start != std::string::npos) path = uri.substr(start);
    if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    auto asset = app->config.assets ? app->config.assets(path) : Result<PageAsset>(Error("no pages"));
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // No frame loads a program page (the navigation rules), but a host's page could still take the
    // program's scripts and styles as its own subresources, which no navigation rule sees.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "same-origin");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace zerny::platform::webview
