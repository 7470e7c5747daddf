// What the web view reads from an address: the program's own addresses, the local proxy's port in
// an address, which host a window shows and the address that gives a window its page back. Plain
// text rules, no GTK or WebKit type, so they are tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace zerny::platform::webview {

// Whether `uri` is one of the program's own addresses ("zerny-app://app" and below it).
bool is_program_uri(const char* uri);
// "zerny-app://app/<page>" for a page given relative to the program's pages.
std::string program_address(std::string_view page);

// The port of an address of the local proxy ("http://127.0.0.1:<port>", also under "localhost" or a
// name below it), or nothing for any other address.
std::optional<int> proxy_port(std::string_view address);

// Whether `address` is a web address (http or https) that no host's proxy in `hosts` serves: one for
// the user's browser.
bool outside_every_host(const PageHostOfPort& hosts, std::string_view address);

// What a window shows, as the web view knows it.
struct ShownPage {
    bool opened_by_page = false;     // a window a host's page opened: a host's page at the top
    std::string_view top_address;    // its top page's address now
    std::string_view frame_origin;   // what the program page's frame shows, as it told
    std::string_view shown_page;     // the address of the program's last top-level load
    std::string_view last_host_origin;  // what the frame showed when it last showed a host's page since then
    std::string_view last_host_id;      // and that host
};

// The host of the page in the window's frame (in a window a host's page opened, of its own page),
// asked of `hosts` now: none without `hosts` or for a page of no host's proxy.
std::optional<PageHost> shown_host(const PageHostOfPort& hosts, const ShownPage& page);

// The address that gives the window its page back, asking nothing again: showing the host its frame
// shows (as that host's own page); while it shows none, the host it showed last since the
// program's load, where that host still serves the port; else the program's last load as
// `page_again` gives it.
std::string reload_address(const PageHostOfPort& hosts, const ShownPage& page, const PageAgain& page_again);

}  // namespace zerny::platform::webview
