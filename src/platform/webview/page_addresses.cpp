// What the web view reads from an address: the program's own addresses, the local proxy's port, the
// host a window shows and the address that gives a window its page back.
#include "platform/webview/page_addresses.h"

namespace zerny::platform::webview {

bool is_program_uri(const char* uri) {
    if (!uri) return false;
    std::string_view text(uri);
    return text.starts_with(app_origin) && (text.size() == app_origin.size() || text[app_origin.size()] == '/');
}

std::string program_address(std::string_view page) {
    while (page.starts_with("/")) page.remove_prefix(1);
    return std::string(app_origin) + "/" + std::string(page);
}

// The proxy listens on the IPv4 loopback only: "http://127.0.0.1:<port>", also by a name of
// "localhost" (each host's pages run under a name of their own there).
std::optional<int> proxy_port(std::string_view address) {
    std::string_view rest = address;
    if (!rest.starts_with("http://")) return std::nullopt;
    rest.remove_prefix(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = rest.substr(0, colon), digits = rest.substr(colon + 1);
    if (name != "127.0.0.1" && name != "localhost" && !name.ends_with(".localhost")) return std::nullopt;
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int port = std::stoi(std::string(digits));
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

bool outside_every_host(const PageHostOfPort& hosts, std::string_view address) {
    if (!address.starts_with("http://") && !address.starts_with("https://")) return false;
    auto port = proxy_port(address);
    return !port || !hosts || !hosts(*port);
}

// A window's top page is always a program page (also while its web process is gone, when WebKit
// tells no address): it tells the host by the port its frame shows, as that frame said (a host's
// page could name any host, and its own frames any port). A window a host's page opened shows a
// host's page at the top: its own address tells.
std::optional<PageHost> shown_host(const PageHostOfPort& hosts, const ShownPage& page) {
    if (!hosts) return std::nullopt;
    auto port = proxy_port(page.opened_by_page ? page.top_address : page.frame_origin);
    if (!port) return std::nullopt;
    return hosts(*port);
}

std::string reload_address(const PageHostOfPort& hosts, const ShownPage& page, const PageAgain& page_again) {
    if (auto host = shown_host(hosts, page); host && !host->page.empty()) return program_address(host->page);
    // A frame that left its host's page (an address of no host, a blank page) shows another host
    // after no reload: the last load may name another, or ask to keep it in the recent list again.
    if (!page.opened_by_page && !page.last_host_origin.empty()) {
        ShownPage last = page;
        last.frame_origin = page.last_host_origin;
        if (auto host = shown_host(hosts, last); host && host->id == page.last_host_id && !host->page.empty())
            return program_address(host->page);
    }
    const std::string pages = program_address("");
    if (page_again && page.shown_page.starts_with(pages))
        return program_address(page_again(page.shown_page.substr(pages.size())));
    return std::string(page.shown_page);
}

}  // namespace zerny::platform::webview
