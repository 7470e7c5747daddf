// The web view's address rules: the local proxy's port in an address, the program's own addresses,
// the host a window shows and the address that gives a window its page back.
#include "platform/webview/page_addresses.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace zerny::platform::webview;

TEST(PageAddresses, ProxyPortOfAnAddress) {
    struct Case {
        std::string_view address;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123/", 8123},
        {"http://127.0.0.1:8123", 8123},
        {"http://127.0.0.1:8123/live?x=1#f", 8123},
        {"http://127.0.0.1:8123?x", 8123},
        {"http://127.0.0.1:8123#top", 8123},
        {"http://localhost:40000/", 40000},
        {"http://abcdefgh.localhost:1/", 1},
        {"http://a.b.localhost:65535/p", 65535},
        {"http://127.0.0.1:00080/", 80},
        {"http://127.0.0.1:0/", std::nullopt},
        {"http://127.0.0.1:65536/", std::nullopt},
        {"http://127.0.0.1:123456/", std::nullopt},
        {"http://127.0.0.1:/", std::nullopt},
        {"http://127.0.0.1:-80/", std::nullopt},
        {"http://127.0.0.1:8o/", std::nullopt},
        {"http://127.0.0.1/", std::nullopt},
        {"https://127.0.0.1:8123/", std::nullopt},
        {"ws://127.0.0.1:8123/", std::nullopt},
        {"http://127.0.0.2:8123/", std::nullopt},
        {"http://[::1]:8123/", std::nullopt},
        {"http://example.com:8123/", std::nullopt},
        {"http://localhost.example.com:8123/", std::nullopt},
        {"http://xlocalhost:8123/", std::nullopt},
        {"http://user@127.0.0.1:8123/", std::nullopt},
        {"http://example.com/127.0.0.1:8123", std::nullopt},
        {"http://example.com?127.0.0.1:8123", std::nullopt},
        {"zerny-app://app/remote.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/html,http://127.0.0.1:8123/", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    // The address is printed in quotes so that a failing empty case can still be seen.
    for (const auto& c : cases) EXPECT_EQ(proxy_port(c.address), c.port) << '"' << c.address << '"';
}

// A program address has scheme zerny-app and authority exactly "app", followed by nothing or by
// '/'. A null pointer counts as not a program address.
TEST(PageAddresses, ProgramAddresses) {
    for (const char* uri : {"zerny-app://app", "zerny-app://app/", "zerny-app://app/remote.html?host=x"})
        EXPECT_TRUE(is_program_uri(uri)) << uri;
    for (const char* uri : {"zerny-app://apps/x", "zerny-app://app.example/", "zerny-app:/app/", "http://app/",
                            "", "zerny-app://ap"})
        EXPECT_FALSE(is_program_uri(uri)) << uri;
    EXPECT_FALSE(is_program_uri(nullptr));
    // program_address puts the program prefix before a page; the "//index.html" case shows that
    // leading slashes collapse to one.
    EXPECT_EQ(program_address("remote.html?x=1"), "zerny-app://app/remote.html?x=1");
    EXPECT_EQ(program_address("//index.html"), "zerny-app://app/index.html");
}

// Two hosts behind two ports, as the program knows them now.
PageHostOfPort two_hosts() {
    // The map is built once and is shared by every copy of the lambda; each found host is returned
    // as a copy. host-b has an empty page, which the reload cases use.
    return [](int port) -> std::optional<PageHost> {
        static const std::map<int, PageHost> hosts = {
            {8123, {"host-a", [] { return std::string("HostA"); }, "remote.html?host=host-a&promptRecent=0"}},
            {9000, {"host-b", [] { return std::string("HostB"); }, ""}},
        };
        auto it = hosts.find(port);
        if (it == hosts.end()) return std::nullopt;
        return it->second;
    };
}

// An http or https address counts as outside unless it names a proxy port that a known host
// serves. Program, data, about, file, javascript and empty addresses never count as outside.
TEST(PageAddresses, OutsideEveryHost) {
    PageHostOfPort hosts = two_hosts();
    struct Case {
        std::string_view address;
        bool outside;
    };
    const Case cases[] = {
        {"https://help.example/manual", true},
        {"http://cdn.example:8123/x.js", true},
        {"http://127.0.0.1:7000/", true},  // a loopback port no host's proxy serves
        {"http://127.0.0.1:8123/", false},
        {"http://abc.localhost:9000/help", false},
        {"https://127.0.0.1:8123/", true},  // the proxy speaks http only
        {"zerny-app://app/index.html", false},
        {"data:text/html,x", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(outside_every_host(hosts, c.address), c.outside) << '"' << c.address << '"';
    // With no lookup at all, even the port of host-a counts as outside.
    EXPECT_TRUE(outside_every_host(PageHostOfPort{}, "http://127.0.0.1:8123/"));
}

TEST(PageAddresses, ShownHostAndReloadAddress) {
    constexpr std::string_view last_load = "zerny-app://app/remote.html?host=host-a&promptRecent=1";
    constexpr std::string_view last_load_again = "zerny-app://app/remote.html?host=host-a&promptRecent=0";
    // The program's page again, asking nothing again (as the shell gives it for its remote page).
    const PageAgain again = [](std::string_view page) {
        std::string out(page);
        if (auto at = out.find("promptRecent=1"); at != std::string::npos) out.replace(at, 14, "promptRecent=0");
        return out;
    };
    struct Case {
        const char* what;
        bool with_hosts;
        // In the cases, the first field marks a window a page opened, then come the top address,
        // the frame's origin and the last load; two more fields, when given, hold the origin and
        // host id the frame showed before.
        ShownPage page;
        std::optional<std::string> host;
        std::string reload;
    };
    // The cases show the order. The frame's origin decides over the top address unless the window
    // was opened by a page. A found host with a page of its own reloads that page, otherwise the
    // last load is passed through again. A frame that left its host reloads that host's page only
    // if the remembered id still owns the port, as host-a does and host-gone does not.
    const Case cases[] = {
        {"the frame shows A by number", true, {false, "zerny-app://app/remote.html", "http://127.0.0.1:8123", last_load},
         "host-a", "zerny-app://app/remote.html?host=host-a&promptRecent=0"},
        {"the frame shows A by name", true, {false, "", "http://abc.localhost:8123", last_load}, "host-a",
         "zerny-app://app/remote.html?host=host-a&promptRecent=0"},
        {"the frame's own word, not the top's", true, {false, "http://127.0.0.1:9000/", "http://127.0.0.1:8123", last_load},
         "host-a", "zerny-app://app/remote.html?host=host-a&promptRecent=0"},
        {"a host without a page of its own", true, {false, "", "http://127.0.0.1:9000", last_load}, "host-b",
         std::string(last_load_again)},
        {"a port no session serves", true, {false, "", "http://127.0.0.1:7000", last_load}, std::nullopt,
         std::string(last_load_again)},
        {"the frame shows no host", true, {false, "", "https://help.example", last_load}, std::nullopt,
         std::string(last_load_again)},
        {"the frame has told nothing", true, {false, "", "", last_load}, std::nullopt, std::string(last_load_again)},
        {"the frame left the host it showed", true,
         {false, "", "null", "zerny-app://app/remote.html?host=host-b&promptRecent=1", "http://abc.localhost:8123", "host-a"},
         std::nullopt, "zerny-app://app/remote.html?host=host-a&promptRecent=0"},
        {"the host it showed let its port go to another", true,
         {false, "", "about:blank", last_load, "http://abc.localhost:8123", "host-gone"}, std::nullopt,
         std::string(last_load_again)},
        {"the host it showed is gone", true, {false, "", "null", last_load, "http://abc.localhost:7000", "host-c"},
         std::nullopt, std::string(last_load_again)},
        {"a window a page opened: its top", true, {true, "http://127.0.0.1:9000/help", "http://127.0.0.1:8123", last_load},
         "host-b", std::string(last_load_again)},
        {"a window a page opened at an outside address", true, {true, "https://help.example/", "", ""}, std::nullopt, ""},
        {"a window that frames no host's pages", false, {false, "", "http://127.0.0.1:8123", "zerny-app://app/index.html"},
         std::nullopt, "zerny-app://app/index.html"},
    };
    PageHostOfPort hosts = two_hosts();
    for (const auto& c : cases) {
        // When with_hosts is false, an empty lookup stands in, as in the last case, where the last
        // load comes back unchanged.
        const PageHostOfPort& given = c.with_hosts ? hosts : PageHostOfPort{};
        auto host = shown_host(given, c.page);
        // Only the host ids are compared, so both sides are reduced to an optional string.
        EXPECT_EQ(host ? std::optional(host->id) : std::nullopt, c.host) << c.what;
        EXPECT_EQ(reload_address(given, c.page, again), c.reload) << c.what;
    }
    // Without a page of its own to give again, the program's last load as it is.
    EXPECT_EQ(reload_address(hosts, {false, "", "", last_load}, {}), last_load);
}

}  // namespace
