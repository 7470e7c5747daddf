// The content filter's rules that keep each host's pages to their own host's proxy port.
#include "platform/webview/page_reach.h"

#include <nlohmann/json.hpp>

#include "platform/webview/page_addresses.h"

namespace zerny::platform::webview {

namespace {

// A content-blocker regular expression that matches `text` as it is.
std::string literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".?+*[](){}|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Any scheme, and any user name and password before the address: WebKit gives these filters the
// address in its canonical form (a lower-case host, IPv4 as four decimal numbers, IPv6 shortened,
// a "/" after the authority), so these cover every way of writing an address of this machine.
constexpr const char* kAnyScheme = "^[a-z][-+.a-z0-9]*://([^/]*@)?";
const char* const kThisMachine[] = {
    "localhost\\.?[:/]",          // the name, and the same with the root's dot
    "[^/@]*\\.localhost\\.?[:/]",  // every name below it (each host's pages run under one)
    "127\\.[0-9]+\\.[0-9]+\\.[0-9]+[:/]",  // the IPv4 loopback network
    "0\\.0\\.0\\.0[:/]",           // "this host", which Linux connects to the loopback
    "\\[::1?\\]",                   // the IPv6 loopback and unspecified addresses
    "\\[::ffff:7f",                 // IPv4-mapped loopback addresses
};

// The three ways of addressing a host's proxy: by its pages' name, by number and by "localhost".
std::vector<std::string> proxy_addresses(const ServedHost& host, std::string_view scheme) {
    const std::string port = ":" + std::to_string(host.port) + "/";
    std::vector<std::string> out = {std::string(scheme) + "127\\.0\\.0\\.1" + port,
                                    std::string(scheme) + "localhost" + port};
    if (!host.name.empty()) out.push_back(std::string(scheme) + literal(host.name) + port);
    return out;
}

}  // namespace

std::string reach_rules(const std::vector<ServedHost>& hosts) {
    auto rules = nlohmann::json::array();
    for (const char* address : kThisMachine)
        rules.push_back({{"trigger", {{"url-filter", std::string(kAnyScheme) + address}}}, {"action", {{"type", "block"}}}});
    for (const auto& host : hosts) {
        if (host.port < 1 || host.port > 65535) continue;
        // The host's own pages, by every address its proxy answers to.
        auto own_pages = proxy_addresses(host, "^http://");
        // The tops under which every frame is this host's: its own page's window, and the program's
        // pages that show it.
        auto tops = own_pages;
        if (!host.page_prefix.empty()) tops.push_back("^" + literal(program_address(host.page_prefix)));
        for (const auto& target : proxy_addresses(host, "^[a-z]+://")) {
            rules.push_back({{"trigger", {{"url-filter", target}, {"if-frame-url", own_pages}}},
                             {"action", {{"type", "ignore-previous-rules"}}}});
            rules.push_back({{"trigger", {{"url-filter", target}, {"if-top-url", tops}}},
                             {"action", {{"type", "ignore-previous-rules"}}}});
        }
    }
    return rules.dump();
}

}  // namespace zerny::platform::webview
