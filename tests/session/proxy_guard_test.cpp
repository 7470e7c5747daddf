// What pages of other sites, dawdling browsers and a host that stops granting streams can do to the
// proxy and the tunnel: refused before a byte reaches the host, waited for without burning a core,
// bounded, and ended without a reset.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "common/text.h"
#include "session/local_proxy.h"
#include "session/tunnel.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;

std::string request_with(std::uint16_t port, const std::string& extra_headers) {
    return "GET /host/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
           "Connection: close\r\n\r\n";
}

TEST(ProxyOrigin, WhoMaySendWhat) {
    const std::uint16_t port = 8088;
    struct Case {
        std::string headers;
        HostCheck want;
    };
    const Case cases[] = {
        {"", HostCheck::allowed},  // typed address, the program's downloads
        {"Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", HostCheck::allowed},
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nOrigin: http://127.0.0.1:8088\r\n", HostCheck::allowed},
        {"Origin: http://localhost:8088\r\n", HostCheck::allowed},
        {"Origin: zerny-app://app\r\n", HostCheck::allowed},
        // The remote window's frame: a cross-site navigation from the program's page.
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", HostCheck::allowed},
        {"sec-fetch-site: Cross-Site\r\nsec-fetch-mode: NAVIGATE\r\n", HostCheck::allowed},
        {"Origin: http://evil.example\r\n", HostCheck::refused},
        {"Origin: null\r\n", HostCheck::refused},
        {"Origin: http://127.0.0.1:8089\r\n", HostCheck::refused},
        {"Origin: https://127.0.0.1:8088\r\n", HostCheck::refused},
        {"Origin: zerny-app://app.evil\r\n", HostCheck::refused},
        {"Origin: http://127.0.0.1:8088\r\nOrigin: http://evil.example\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\n", HostCheck::refused},
        // A form sent from another site navigates, but carries that site's Origin.
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nOrigin: http://evil.example\r\n", HostCheck::refused},
        // As WebKitGTK 2.50 sends them: the remote frame from the program's page and the frame's own
        // loads pass; the program's page itself fetching, or loading an image, does not.
        {"Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: cross-site\r\n", HostCheck::allowed},
        {"Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Site: same-origin\r\n", HostCheck::allowed},
        {"Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: same-origin\r\n", HostCheck::allowed},
        {"Origin: http://127.0.0.1:8088\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-origin\r\n",
         HostCheck::allowed},
        {"Origin: zerny-app://app\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: cross-site\r\n",
         HostCheck::refused},
        {"Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Site: cross-site\r\n", HostCheck::refused},
        // As Chromium 156 sends them from a page of another site.
        {"Origin: http://localhost:33479\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Origin: http://localhost:33479\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", HostCheck::allowed},
        // Two of a header the judgement rests on leave the host to pick one, whichever they say.
        {"Origin: http://127.0.0.1:8088\r\nOrigin: http://127.0.0.1:8088\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nsec-fetch-site: same-origin\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Mode: navigate\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSEC-FETCH-MODE: navigate\r\n", HostCheck::refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_proxy_origin(request_with(port, c.headers), port), c.want) << c.headers;
    EXPECT_EQ(check_proxy_origin("GET / HTTP/1.1\r\nOrigin: http://evil.example\r\n", port), HostCheck::incomplete);
}

// The host's pages under its own name send that origin; another host's name is another site.
TEST(ProxyOrigin, TheHostsOwnNameIsItsOwnOrigin) {
    const std::uint16_t port = 8088;
    const std::string name = proxy_host_name(std::string(64, '0'));
    const std::string other = proxy_host_name(std::string(64, '1'));
    struct Case {
        std::string headers;
        HostCheck want;
    };
    const Case cases[] = {
        {"Origin: http://" + name + ":8088\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", HostCheck::allowed},
        {"Origin: http://127.0.0.1:8088\r\n", HostCheck::allowed},
        {"Origin: http://" + other + ":8088\r\n", HostCheck::refused},
        {"Origin: http://" + name + ":8089\r\n", HostCheck::refused},
        {"Origin: https://" + name + ":8088\r\n", HostCheck::refused},
        // From the name to the number is another site, but the same host: its page's own fetches
        // and images by number (the addresses its server builds from the Host it sees) pass.
        {"Origin: http://" + name + ":8088\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", HostCheck::allowed},
        {"Referer: http://" + name + ":8088/page?x=1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
         "Sec-Fetch-Dest: image\r\n", HostCheck::allowed},
        {"Referer: http://" + name + ":8088\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::allowed},
        // Another host's page, another port, a look-alike name, or no evidence at all: refused.
        {"Origin: http://" + other + ":8088\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", HostCheck::refused},
        {"Referer: http://" + other + ":8088/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Referer: http://" + name + ":80889/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Referer: http://" + name + ".evil.example:8088/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
         HostCheck::refused},
        {"Referer: http://" + name + ":8088/\r\nReferer: http://" + name + ":8088/\r\nSec-Fetch-Site: cross-site\r\n"
         "Sec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Origin: http://evil.example\r\nReferer: http://" + name + ":8088/\r\nSec-Fetch-Site: cross-site\r\n"
         "Sec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", HostCheck::refused},
        // A form of the host's page sent by number comes back from the redirect to the name with
        // its origin hidden; its Referer still names the page. Any other hidden origin is refused.
        {"Origin: null\r\nReferer: http://" + name + ":8088/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
         HostCheck::allowed},
        {"Origin: null\r\nReferer: http://" + other + ":8088/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
         HostCheck::refused},
        {"Origin: null\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", HostCheck::refused},
        {"Origin: null\r\nReferer: http://" + name + ":8088/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n",
         HostCheck::refused},
        {"Origin: null\r\nReferer: http://" + name + ":8088/\r\nSec-Fetch-Site: same-origin\r\n", HostCheck::refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_proxy_origin(request_with(port, c.headers), port, name), c.want) << c.headers;
    EXPECT_EQ(check_proxy_origin(request_with(port, "Origin: null\r\nReferer: http://" + name +
                                                        ":8088/\r\nSec-Fetch-Mode: navigate\r\n"), port),
              HostCheck::refused);
    EXPECT_EQ(check_proxy_origin(request_with(port, "Origin: http://" + name + ":8088\r\n"), port), HostCheck::refused);
    // Under its name the host's page is same-origin; another host's page sending there is not.
    const std::string named = "GET / HTTP/1.1\r\nHost: " + name + ":8088\r\n";
    EXPECT_EQ(check_proxy_origin(named + "Referer: http://" + name + ":8088/\r\nSec-Fetch-Site: cross-site\r\n"
                                         "Sec-Fetch-Mode: no-cors\r\n\r\n", port, name), HostCheck::refused);
    EXPECT_EQ(check_proxy_origin(named + "Origin: null\r\nReferer: http://" + name + ":8088/\r\n"
                                         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n\r\n", port, name),
              HostCheck::allowed);
}

std::optional<RequestHead> head_of(const std::string& text) { return parse_request_head(text); }

// The host's server sees what it saw when its pages were served by number; every other byte stays.
TEST(ProxyRequestForHost, TheHostsNameBecomesTheNumber) {
    const std::uint16_t port = 8088;
    const std::string name = proxy_host_name(std::string(64, '0'));
    const std::string other = proxy_host_name(std::string(64, '1'));
    struct Case {
        std::string head, want;
    };
    const Case cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: " + name + ":8088\r\nOrigin: http://" + name + ":8088\r\n"
         "Referer: http://" + name + ":8088/list?page=2#x\r\nCookie: s=1\r\n\r\n",
         "GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nOrigin: http://127.0.0.1:8088\r\n"
         "Referer: http://127.0.0.1:8088/list?page=2#x\r\nCookie: s=1\r\n\r\n"},
        // Case and blanks as the browser sent them, around the value.
        {"POST / HTTP/1.1\r\nhost:   " + name + ":8088  \r\nreferer:http://" + name + ":8088\r\nContent-Length: 0\r\n\r\n",
         "POST / HTTP/1.1\r\nhost:   127.0.0.1:8088  \r\nreferer:http://127.0.0.1:8088\r\nContent-Length: 0\r\n\r\n"},
        // By number from the name: Host already names the number.
        {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nOrigin: http://" + name + ":8088\r\n\r\n",
         "GET /x HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nOrigin: http://127.0.0.1:8088\r\n\r\n"},
        // What does not name the host's name at this port stays.
        {"GET / HTTP/1.1\r\nHost: localhost:8088\r\nOrigin: zerny-app://app\r\nReferer: http://" + other + ":8088/\r\n"
         "X-Note: http://" + name + ":8088/\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: localhost:8088\r\nOrigin: zerny-app://app\r\nReferer: http://" + other + ":8088/\r\n"
         "X-Note: http://" + name + ":8088/\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nReferer: http://" + name + ":80881/\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nReferer: http://" + name + ":80881/\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto parsed = head_of(c.head);
        ASSERT_TRUE(parsed) << c.head;
        EXPECT_EQ(request_head_for_host(c.head, *parsed, port, name), c.want) << c.head;
    }
}

TEST(ProxyRequestForHost, PreflightsByNumberFromTheHostsPageAreAnsweredHere) {
    const std::uint16_t port = 8088;
    const std::string name = proxy_host_name(std::string(64, '0'));
    const std::string other = proxy_host_name(std::string(64, '1'));
    auto preflight = [](const std::string& host, const std::string& origin, const std::string& extra = "") {
        return "OPTIONS /api/items HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
               "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n" + extra +
               "\r\n";
    };
    auto answer = [&](const std::string& text) { return cors_preflight_reply(*head_of(text), port, name); };
    auto got = answer(preflight("127.0.0.1:8088", "http://" + name + ":8088"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://" + name +
                        ":8088\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Methods: POST\r\n"
                        "Access-Control-Allow-Headers: content-type\r\nVary: Origin\r\nCache-Control: no-store\r\n"
                        "Content-Length: 0\r\n\r\n");
    // Under the name the preflight is the host's own business; from others it is no preflight of ours.
    EXPECT_FALSE(answer(preflight(name + ":8088", "http://" + name + ":8088")));
    EXPECT_FALSE(answer(preflight("127.0.0.1:8088", "http://" + other + ":8088")));
    EXPECT_FALSE(answer(preflight("127.0.0.1:8088", "http://127.0.0.1:8088")));
    EXPECT_FALSE(answer(preflight("127.0.0.1:8088", "http://" + name + ":8088", "Content-Length: 4\r\n")));
    EXPECT_FALSE(answer("OPTIONS /a HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nOrigin: http://" + name + ":8088\r\n\r\n"));
    EXPECT_FALSE(cors_preflight_reply(*head_of(preflight("127.0.0.1:8088", "http://" + name + ":8088")), port, ""));

    // The reply of a request by number from the host's page may be read by that page only.
    const std::string fetch = "GET /api HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nOrigin: http://" + name + ":8088\r\n\r\n";
    EXPECT_EQ(reply_expected(*head_of(fetch), port, name).cors_origin, "http://" + name + ":8088");
    const std::string same = "GET /api HTTP/1.1\r\nHost: " + name + ":8088\r\nOrigin: http://" + name + ":8088\r\n\r\n";
    EXPECT_EQ(reply_expected(*head_of(same), port, name).cors_origin, "");
    const std::string image = "HEAD /i.png HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nReferer: http://" + name + ":8088/\r\n\r\n";
    EXPECT_EQ(reply_expected(*head_of(image), port, name).cors_origin, "");
    EXPECT_TRUE(reply_expected(*head_of(image), port, name).to_head);
}

// Only a navigation to a path is sent on to the host's name.
TEST(ProxyRequestForHost, OnlyANavigationToAPathIsRedirected) {
    const std::uint16_t port = 8088;
    const std::string name = proxy_host_name(std::string(64, '0'));
    auto redirect = [&](const std::string& line) {
        return host_name_redirect(*head_of(line + "\r\nHost: 127.0.0.1:8088\r\nSec-Fetch-Mode: navigate\r\n\r\n"), port, name);
    };
    EXPECT_TRUE(redirect("GET /a?b HTTP/1.1"));
    EXPECT_FALSE(redirect("OPTIONS * HTTP/1.1"));
}

Fd connect_to(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    timeval tv{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class ProxyGuardSession : public test::LiveSessionTest {};

TEST_F(ProxyGuardSession, ForeignPagesAreRefusedBeforeTheHostSeesThem) {
    connect();
    // A navigation to the proxy by number is sent to the host's own name, where it is served.
    enum class Answer { refused, served, sent_to_name };
    struct Case {
        std::string headers;
        Answer answer;
    };
    const Case cases[] = {
        {"Origin: http://evil.example\r\n", Answer::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", Answer::refused},
        {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nOrigin: http://127.0.0.1:1\r\n", Answer::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", Answer::sent_to_name},
        {"Origin: zerny-app://app\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", Answer::sent_to_name},
        {"Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", Answer::served},
    };
    const std::string name = proxy_host_name(id_);
    ASSERT_FALSE(name.empty());
    const std::string authority = name + ":" + std::to_string(port_);
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        auto got = test::tcp_exchange(port_, request_with(port_, c.headers));
        ASSERT_TRUE(got.connected);
        switch (c.answer) {
        case Answer::served:
            EXPECT_EQ(got.reply.rfind("HTTP/1.1 200", 0), 0u) << c.headers << got.reply;
            break;
        case Answer::sent_to_name: {
            EXPECT_EQ(got.reply.rfind("HTTP/1.1 307 ", 0), 0u) << c.headers << got.reply;
            EXPECT_NE(got.reply.find("\r\nLocation: http://" + authority + "/host/health\r\n"), std::string::npos) << got.reply;
            std::string named = "GET /host/health HTTP/1.1\r\nHost: " + authority + "\r\n" + c.headers + "Connection: close\r\n\r\n";
            auto there = test::tcp_exchange(port_, named);
            EXPECT_EQ(there.reply.rfind("HTTP/1.1 200", 0), 0u) << named << there.reply;
            break;
        }
        case Answer::refused:
            EXPECT_EQ(got.reply, "") << c.headers;
            ++refusals;
            break;
        }
    }
    EXPECT_EQ(test::count_messages("proxy_origin_refused host_node_id=" + id_ + " port=" + std::to_string(port_)),
              refusals);
}

// The statuses of the complete replies among the bytes a connection got.
std::vector<int> reply_statuses(const std::string& replies) {
    std::vector<int> out;
    std::string_view rest = replies;
    while (rest.starts_with("HTTP/1.1 ")) {
        auto end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        auto head = rest.substr(0, end + 4);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string_view::npos)
            length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
        if (rest.size() < end + 4 + length) break;  // not all of it yet
        out.push_back(std::stoi(std::string(rest.substr(9, 3))));
        rest.remove_prefix(end + 4 + length);
    }
    return out;
}

// What the host was asked: its "http ..." and "request_body ..." lines, in order.
struct HostRequests {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        if (!line.starts_with("http ") && !line.starts_with("request_body ")) return;
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// Every request on a connection is judged, not only its first: on a kept-alive connection, in
// a pipelined burst, after a body that holds something like a head, after chunks. What a
// refused request carries never reaches the host, and neither does anything after it.
TEST_F(ProxyGuardSession, EveryRequestOfAConnectionIsJudged) {
    connect();
    auto requests = std::make_shared<HostRequests>();
    host_->set_event_sink([requests](const std::string& line) { requests->add(line); });
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    auto get = [&](const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\n" + host + extra + "\r\n";
    };
    const std::string cross_site = "Origin: http://127.0.0.2:8000\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n";
    const std::string foreign_post = "POST /evil HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                                     "\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 4\r\n\r\nevil";
    const std::string lookalike = get("/smuggled", cross_site);
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string close = "Connection: close\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> writes;   // each sent once the replies to the one before came
        std::vector<int> statuses;         // the replies the browser gets
        std::vector<std::string> host_saw; // what reached the host
        const char* refusal;               // the log line of the refusal, if any
    };
    const Case cases[] = {
        {"an allowed GET, then a foreign POST on the same connection",
         {get("/a"), foreign_post}, {404}, {"http GET /a 404"}, "proxy_host_refused"},
        {"an allowed GET, then another site's no-cors request",
         {get("/a"), "POST /evil HTTP/1.1\r\n" + host + cross_site + "Content-Length: 0\r\n\r\n"}, {404},
         {"http GET /a 404"}, "proxy_origin_refused"},
        {"pipelined, all allowed", {get("/a") + get("/b") + get("/c", close)}, {404, 404, 404},
         {"http GET /a 404", "http GET /b 404", "http GET /c 404"}, nullptr},
        {"pipelined, the second refused", {get("/a") + get("/evil", cross_site) + get("/c", close)}, {404},
         {"http GET /a 404"}, "proxy_origin_refused"},
        {"a body that holds a foreign head",
         {"POST /p HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(lookalike.size()) + "\r\n\r\n" +
          lookalike + get("/after", close)},
         {405, 404},
         {"request_body path=/p bytes=" + std::to_string(lookalike.size()), "http POST /p 405", "http GET /after 404"},
         nullptr},
        {"chunks that hold a foreign head",
         {"POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunk(lookalike) + chunk("tail") +
          "0\r\n\r\n" + get("/after", close)},
         {405, 404},
         {"request_body path=/c bytes=" + std::to_string(lookalike.size() + 4) + " chunked", "http POST /c 405",
          "http GET /after 404"},
         nullptr},
        {"chunks, then a foreign head",
         {"POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunk("data") + "0\r\n\r\n" + lookalike},
         {405}, {"request_body path=/c bytes=4 chunked", "http POST /c 405"}, "proxy_origin_refused"},
        {"no Host", {"GET /a HTTP/1.1\r\n\r\n"}, {}, {}, "proxy_host_refused"},
        {"a Host header the host may read otherwise", {"GET /a HTTP/1.1\r\nHost : evil.example\r\n" + host + "\r\n"}, {}, {},
         "proxy_host_refused"},
        {"an allowed GET, then two Host headers", {get("/a"), get("/b", "Host: evil.example\r\n")}, {404},
         {"http GET /a 404"}, "proxy_host_refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal = c.refusal ? std::string(c.refusal) + " host_node_id=" + id_ + " port=" + std::to_string(port_) : "";
        const std::size_t refusals_before = c.refusal ? test::count_messages(refusal) : 0;
        auto fd = connect_to(port_);
        ASSERT_GE(fd.get(), 0);
        std::string replies;
        std::size_t expected = 0;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            const auto& w = c.writes[i];
            ASSERT_EQ(::send(fd.get(), w.data(), w.size(), MSG_NOSIGNAL), static_cast<ssize_t>(w.size()));
            if (i + 1 == c.writes.size()) break;
            // Kept alive: the next request goes once this one's reply is in.
            ++expected;
            while (reply_statuses(replies).size() < expected) {
                char buf[4096];
                ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << "no reply to an allowed request";
                replies.append(buf, static_cast<std::size_t>(n));
            }
        }
        for (;;) {
            char buf[4096];
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            replies.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(reply_statuses(replies), c.statuses) << replies;
        if (c.refusal) {
            EXPECT_TRUE(zerny::test::eventually([&] { return test::count_messages(refusal) == refusals_before + 1; }, 30s));
        }
        // The host's lines for the replies came before the replies did; a request that slipped
        // through would have been answered too, but is given a moment to show.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(requests->take(), c.host_saw);
    }
}

Fd connect_without_delay(std::uint16_t port) {
    auto fd = connect_to(port);
    int one = 1;
    if (fd.get() >= 0) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the proxy sends until it ends the connection.
std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The value of a "key=value" line of the echo route's answer (a reply with its head).
std::string echo_value(const std::string& reply, const std::string& key) {
    const std::string body = "\n" + test::reply_body(reply).value_or("");
    auto at = body.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    auto start = at + key.size() + 2;
    return body.substr(start, body.find('\n', start) - start);
}

std::string hex_of(std::string_view s) {
    return hex_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string in_chunks(std::string_view body, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += size) {
        auto part = body.substr(at, size);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", part.size());
        out += line;
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// An upload's body is data: whatever bytes it holds and however they come (with the head in one
// write, byte by byte, after a pause, pipelined behind another request), the host gets every one.
TEST_F(ProxyGuardSession, BodiesReachTheHostByteForByte) {
    connect();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    std::string binary_file;
    for (int i = 0; i < 256; ++i) binary_file += static_cast<char>(i);
    binary_file += "\r\n\r\n\n\r--b0undary\r";
    std::string csv = "id,name,value\n";
    for (int row = 0; csv.size() < 100 * 1024; ++row) csv += std::to_string(row) + ",cell " + std::to_string(row) + ",0.5\r\n";
    struct Body {
        const char* what;
        std::string bytes;
        std::string type;
    };
    const Body bodies[] = {
        {"pretty-printed JSON", "{\n  \"stage\": {\n    \"x\": 12.5\n  }\n}\n", "application/json"},
        {"lone CRs", "one\rtwo\r\rthree\r", "text/plain"},
        {"NUL, LF, CR and 0xFF bytes", std::string("\0\n\r\xff\0\n", 6), "application/octet-stream"},
        {"a request head", "GET /smuggled HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /b HTTP/1.1\nHost: evil\n\n",
         "text/plain"},
        {"a form with a binary file",
         "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntwo\nlines\r\n--b0undary\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"raw.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
             binary_file + "\r\n--b0undary--\r\n",
         "multipart/form-data; boundary=b0undary"},
        {"a 100 KB CSV file", csv, "text/csv"},
    };
    enum class Arrival { with_head, byte_by_byte, after_pause, pipelined };
    const std::pair<Arrival, const char*> arrivals[] = {{Arrival::with_head, "with its head in one write"},
                                                        {Arrival::byte_by_byte, "byte by byte"},
                                                        {Arrival::after_pause, "after a pause"},
                                                        {Arrival::pipelined, "pipelined behind a GET"}};
    for (const auto& body : bodies) {
        for (auto [arrival, how] : arrivals) {
            for (bool chunked : {false, true}) {
                // Byte by byte is for the small bodies: a write per byte of 100 KB says nothing more.
                if (arrival == Arrival::byte_by_byte && body.bytes.size() > 4096) continue;
                SCOPED_TRACE(std::string(body.what) + ", " + how + (chunked ? ", in chunks" : ""));
                const std::string head = "POST /test/echo HTTP/1.1\r\n" + host + "Content-Type: " + body.type +
                                         "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) +
                                         "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n" +
                                         (chunked ? "Transfer-Encoding: chunked\r\n"
                                                  : "Content-Length: " + std::to_string(body.bytes.size()) + "\r\n") +
                                         "Connection: close\r\n\r\n";
                const std::string sent = chunked ? in_chunks(body.bytes, 1000) : body.bytes;
                auto fd = connect_without_delay(port_);
                ASSERT_GE(fd.get(), 0);
                switch (arrival) {
                case Arrival::with_head: ASSERT_TRUE(send_all(fd.get(), head + sent)); break;
                case Arrival::byte_by_byte:
                    for (char c : head + sent) ASSERT_TRUE(send_all(fd.get(), std::string_view(&c, 1)));
                    break;
                case Arrival::after_pause:
                    ASSERT_TRUE(send_all(fd.get(), head));
                    std::this_thread::sleep_for(100ms);  // the body comes in a read of its own
                    ASSERT_TRUE(send_all(fd.get(), sent));
                    break;
                case Arrival::pipelined:
                    ASSERT_TRUE(send_all(fd.get(), "GET /first HTTP/1.1\r\n" + host + "\r\n" + head + sent));
                    break;
                }
                auto reply = read_to_end(fd.get());
                const std::size_t echo = reply.rfind("HTTP/1.1 ");
                ASSERT_NE(echo, std::string::npos) << "the connection was ended without a reply";
                if (arrival == Arrival::pipelined) {
                    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply.substr(0, 200);
                }
                const std::string answer = reply.substr(echo);
                ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
                EXPECT_EQ(echo_value(answer, "bytes"), std::to_string(body.bytes.size()));
                EXPECT_EQ(echo_value(answer, "chunked"), chunked ? "1" : "0");
                EXPECT_EQ(echo_value(answer, "content_type"), body.type);
                EXPECT_TRUE(echo_value(answer, "hex") == hex_of(body.bytes)) << "the host got other bytes";
            }
        }
    }
    EXPECT_EQ(test::count_messages("proxy_host_refused"), 0u);
    EXPECT_EQ(test::count_messages("proxy_origin_refused"), 0u);
}

// A refused head stays refused when its body comes in the same read, first on its connection or
// behind an allowed request; neither it nor its body reaches the host.
TEST_F(ProxyGuardSession, ARefusedHeadWithItsBodyIsRefused) {
    connect();
    auto requests = std::make_shared<HostRequests>();
    host_->set_event_sink([requests](const std::string& line) { requests->add(line); });
    const std::string port = std::to_string(port_);
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string body = "{\n  \"evil\": true\n}\r\rGET /smuggled HTTP/1.1\r\n" + host + "\r\n";
    auto post = [&](const std::string& headers) {
        return "POST /test/echo HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string request;
        const char* refusal;
    };
    const Case cases[] = {
        {"another site's fetch", post(host + "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"),
         "proxy_origin_refused"},
        {"two Origin headers", post(host + "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n"),
         "proxy_origin_refused"},
        {"two Sec-Fetch-Site headers",
         post(host + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Site: same-origin\r\n"),
         "proxy_origin_refused"},
        {"two Sec-Fetch-Mode headers",
         post(host + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Mode: navigate\r\n"),
         "proxy_origin_refused"},
        {"another Host", post("Host: evil.example:" + port + "\r\n"), "proxy_host_refused"},
        {"a bare LF in the head", post(host + "X-Note: a\nb\r\n"), "proxy_host_refused"},
        {"two lengths", post(host + "Content-Length: 3\r\n"), "proxy_host_refused"},
    };
    for (const auto& c : cases) {
        for (bool behind_get : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (behind_get ? ", behind an allowed GET" : ""));
            const std::string refusal = std::string(c.refusal) + " host_node_id=" + id_ + " port=" + port;
            const std::size_t before = test::count_messages(refusal);
            auto fd = connect_without_delay(port_);
            ASSERT_GE(fd.get(), 0);
            ASSERT_TRUE(send_all(fd.get(), (behind_get ? "GET /first HTTP/1.1\r\n" + host + "\r\n" : "") + c.request));
            auto reply = read_to_end(fd.get());
            EXPECT_EQ(reply_statuses(reply), behind_get ? std::vector<int>{404} : std::vector<int>{}) << reply;
            EXPECT_TRUE(zerny::test::eventually([&] { return test::count_messages(refusal) == before + 1; }, 30s));
            // A request that slipped through would have been answered; it is given a moment to show.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(requests->take(), behind_get ? std::vector<std::string>{"http GET /first 404"} : std::vector<std::string>{});
        }
    }
}

// A later head gets the first one's time, counted from its first byte; an idle keep-alive
// connection between requests is not cut.
TEST_F(ProxyGuardSession, ALaterHeadMayNotDawdle) {
    connect();
    auto fd = connect_to(port_);
    ASSERT_GE(fd.get(), 0);
    const std::string get = "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    auto exchange = [&] {
        std::string replies;
        EXPECT_EQ(::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        while (reply_statuses(replies).empty()) {
            char buf[4096];
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            replies.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(exchange());
    std::this_thread::sleep_for(11s);  // longer than a head's time, with no head begun
    ASSERT_TRUE(exchange());
    const std::string half = "GET /b HTTP/1.1\r\nHost: 127.0.0.1:";
    ASSERT_EQ(::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    auto began = std::chrono::steady_clock::now();
    char byte;
    EXPECT_LE(::recv(fd.get(), &byte, 1, 0), 0);  // ended, within the receive timeout of 30 s
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
    EXPECT_TRUE(zerny::test::eventually([] { return test::count_messages("proxy_host_refused") == 1; }, 30s));
}

// A proxy connection served by tunnel_browser_connection on a loopback listener of the test's own,
// with a tunnel state that needs no host.
struct LoopbackProxy {
    test::Pool pool{3};
    zerny::test::ScopedHome home;
    asio::ip::tcp::acceptor acceptor{pool.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    SharedTunnel tunnel = std::make_shared<TunnelContext>("credential", std::string(64, 'a'), HostAddress{},
                                                          pool.executor());
    SessionTiming timing = test::quick_timing();

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Accepts `n` connections, each served by a task of its own.
    std::future<std::optional<bool>> serve(int n, std::shared_ptr<PendingHeads> pending = nullptr) {
        auto body = [](LoopbackProxy* self, int n, std::shared_ptr<PendingHeads> pending) -> asio::awaitable<bool> {
            for (int i = 0; i < n; ++i) {
                auto browser = co_await self->acceptor.async_accept(asio::use_awaitable);
                if (pending) pending->arriving();
                spawn_task(self->pool.executor(),
                           tunnel_browser_connection(std::move(browser), self->port(), self->tunnel, nullptr,
                                                     self->timing, pending),
                           "proxy_tunnel");
            }
            co_return true;
        };
        return pool.start(body(this, n, std::move(pending)));
    }
};

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ProxyHeaderWait, DawdlingBrowsersCostNoCpu) {
    LoopbackProxy proxy;
    proxy.timing.host_check_limit = 60s;
    constexpr int kDawdlers = 200;
    auto served = proxy.serve(kDawdlers);
    std::vector<Fd> clients;
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.port()) + "\r\n";
    for (int i = 0; i < kDawdlers; ++i) {
        clients.push_back(connect_to(proxy.port()));
        ASSERT_GE(clients.back().get(), 0);
        ASSERT_EQ(::send(clients.back().get(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    std::this_thread::sleep_for(500ms);  // every connection is in its wait by now
    // CPU time, not elapsed time: 200 idle waits must cost next to nothing, where re-peeking every
    // few milliseconds costs most of a core.
    auto before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_seconds() - before, 0.4);

    // A dawdler that completes its head later is judged then, on what it sent in all.
    auto& late = clients.front();
    const std::string rest = "Origin: http://evil.example\r\n\r\n";
    ASSERT_EQ(::send(late.get(), rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    char byte;
    EXPECT_LE(::recv(late.get(), &byte, 1, 0), 0);  // closed, nothing sent
    EXPECT_TRUE(zerny::test::eventually([] { return test::count_messages("proxy_origin_refused") == 1; }, 30s));
    clients.clear();
}

// Connections that never finish their first head cannot pile up: past the bound the oldest wait
// ends at once, as its time limit would have ended it, and the newer ones wait on.
TEST(ProxyHeaderWait, WaitingConnectionsAreBounded) {
    LoopbackProxy proxy;
    proxy.timing.host_check_limit = 60s;
    constexpr int kBound = 8;
    constexpr int kClients = 20;
    auto pending = std::make_shared<PendingHeads>(kBound);
    auto served = proxy.serve(kClients, pending);
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.port()) + "\r\n";
    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connect_to(proxy.port()));
        ASSERT_GE(clients.back().get(), 0);
        ASSERT_EQ(::send(clients.back().get(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(zerny::test::eventually(
        [] { return test::count_messages("proxy_host_refused") == kClients - kBound; }, 30s));
    EXPECT_EQ(pending->size(), static_cast<std::size_t>(kBound));
    // The refusal's line comes before its socket is closed: look until the closes have arrived.
    int ended = 0, waiting = 0;
    auto look = [&] {
        ended = waiting = 0;
        for (auto& c : clients) {
            char byte;
            ssize_t n = ::recv(c.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n == 0) ++ended;  // the end of the data, nothing sent
            if (n < 0 && errno == EAGAIN) ++waiting;
        }
        return ended == kClients - kBound;
    };
    EXPECT_TRUE(zerny::test::eventually(look, 30s));
    EXPECT_EQ(ended, kClients - kBound);
    EXPECT_EQ(waiting, kBound);
    // The last one to come is still waiting: the oldest were let go.
    char byte;
    EXPECT_EQ(::recv(clients.back().get(), &byte, 1, MSG_DONTWAIT), -1);
    clients.clear();
    EXPECT_TRUE(zerny::test::eventually([&] { return pending->size() == 0; }, 30s));
}

// Any page in the user's browser can have the proxy refuse requests at any rate: the refusals
// get their budget of lines per interval and one count line for the rest, so a flood leaves the
// log's history where it was.
TEST(ProxyRefusalLines, AFloodOfRefusedRequestsLeavesTheHistoryInPlace) {
    LoopbackProxy proxy;
    proxy.timing.refusal_log_interval = 3s;
    // A history that a few hundred kilobytes of lines would move to ".1".
    const auto log = store::viewer_log_path();
    store::append_log_line("history_start");
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        const std::string line = "[unix.1.000] history " + std::string(100, 'h') + "\n";
        while (out.tellp() < static_cast<std::streamoff>(store::kLogRotateBytes - 256 * 1024)) out << line;
    }
    store::append_log_line("history_end");

    constexpr int kThreads = 4;
    constexpr int kEach = 750;
    constexpr int kRefused = kThreads * kEach;
    auto served = proxy.serve(kRefused);
    const std::string foreign = "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n";
    std::atomic<int> ended{0};
    std::vector<std::thread> pages;
    for (int t = 0; t < kThreads; ++t)
        pages.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto fd = connect_to(proxy.port());
                if (fd.get() < 0) continue;
                if (::send(fd.get(), foreign.data(), foreign.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(foreign.size()))
                    continue;
                char byte;
                if (::recv(fd.get(), &byte, 1, 0) == 0) ++ended;  // refused: closed, nothing sent
            }
        });
    for (auto& p : pages) p.join();
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ended.load(), kRefused);

    // Every refusal is a line or in a count, once the last interval has ended.
    const std::string count_line = "proxy_refused_suppressed count=";
    auto accounted = [&] {
        std::size_t n = test::count_messages("proxy_host_refused host_node_id=" + std::string(64, 'a'));
        for (const auto& m : test::log_messages())
            if (m.rfind(count_line, 0) == 0) n += std::stoul(m.substr(count_line.size()));
        return n;
    };
    EXPECT_TRUE(zerny::test::eventually([&] { return accounted() == static_cast<std::size_t>(kRefused); }, 30s))
        << accounted() << " of " << kRefused;
    const auto lines = test::count_messages("proxy_host_refused");
    const auto counts = test::count_messages(count_line);
    EXPECT_GE(counts, 1u);
    EXPECT_LE(lines, kProxyRefusalLinesPerInterval * (counts + 1));
    for (const auto& m : test::log_messages()) {
        if (m.rfind(count_line, 0) == 0) {
            EXPECT_TRUE(m.ends_with(" interval_ms=3000")) << m;
        }
    }

    EXPECT_FALSE(std::filesystem::exists(log.string() + ".1"));
    const auto messages = test::log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "history_start");
    EXPECT_TRUE(test::log_has("history_end"));
    std::printf("[ measure  ] %d refused requests: %zu lines, %zu count lines\n", kRefused, lines, counts);
}

TEST(ProxyTunnelFailure, BrowserSeesTheEndOfTheDataNotAReset) {
    LoopbackProxy proxy;
    proxy.tunnel->mark_closed();  // no stream can be opened: the tunnel is unavailable
    auto served = proxy.serve(1);
    auto fd = connect_to(proxy.port());
    ASSERT_GE(fd.get(), 0);
    auto request = test::get_request(proxy.port(), "/");
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[64];
    errno = 0;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << (n < 0 ? std::strerror(errno) : "bytes were sent");
    EXPECT_TRUE(zerny::test::eventually([] { return test::count_messages("proxy_tunnel_error") == 1; }, 30s));
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
}

// A host built from the endpoint's parts that admits the viewer on its first stream and then
// grants no further one.
TEST(TunnelStreamCredit, HostGrantingNoStreamIsBounded) {
    test::Pool pool{4};
    zerny::test::ScopedHome home;
    p2p::EndpointOptions o;
    o.accept_protocols = {std::string(kTunnelAlpn)};
    o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    o.transport.max_concurrent_bidi_streams = 1;
    auto host = pool.run(p2p::Endpoint::bind(pool.executor(), o));
    ASSERT_TRUE(host) << host.error().text();
    auto admit = [](std::shared_ptr<p2p::Endpoint> host) -> asio::awaitable<Result<p2p::StreamPair>> {
        auto conn = co_await host->accept();
        if (!conn) co_return std::move(conn).error();
        auto pair = co_await conn->accept_bi();
        if (!pair) co_return std::move(pair).error();
        std::array<std::uint8_t, 3> head{};
        if (auto r = co_await pair->recv.read_exact(head); !r) co_return std::move(r).error();
        std::vector<std::uint8_t> credential((head[1] << 8) | head[2]);
        if (auto r = co_await pair->recv.read_exact(credential); !r) co_return std::move(r).error();
        const std::array<std::uint8_t, 2> ok{0x81, 0x00};
        if (auto w = co_await pair->send.write_all(ok); !w) co_return std::move(w).error();
        co_return std::move(*pair);  // kept open: the host's only stream credit stays used
    };
    auto admitted = pool.start(admit(*host));

    HostAddress address;
    address.node_id = (*host)->node_id();
    address.add(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), (*host)->local_addresses().at(0).port()));
    auto tunnel = std::make_shared<TunnelContext>("credential", node_key_hex(address.node_id), address, pool.executor());
    auto viewer = pool.run(build_endpoint(true, SessionTiming{}));
    ASSERT_TRUE(viewer) << viewer.error().text();
    auto timing = test::quick_timing();
    auto first = pool.run(open_authenticated_stream(tunnel, *viewer, timing, std::nullopt));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(admitted.wait_for(30s), std::future_status::ready);
    auto host_side = std::move(*admitted.get());
    ASSERT_TRUE(host_side) << host_side.error().text();

    auto second = pool.start(open_authenticated_stream(tunnel, *viewer, timing, std::nullopt));
    bool bounded = second.wait_for(30s) == std::future_status::ready;
    if (!bounded) (*host)->close();  // lets the stuck wait end so the test can finish
    ASSERT_TRUE(bounded) << "the stream wait under the connect lock has no limit";
    auto r = std::move(*second.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "主机在 1 秒内未允许打开新的数据流");
    // The connection is still the session's: the host only withheld streams.
    EXPECT_TRUE(tunnel->current_connection());
    (*host)->close();
    (*viewer)->close();
}

}  // namespace
}  // namespace zerny::session
