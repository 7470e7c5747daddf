// A host's own web server behind the tunnel (the simulator's --upstream), reached through the
// proxy over real QUIC: what the server sees of the browser's requests, what the browser gets of
// its replies (every byte, head changes only where the framing is guarded), and the host's page
// using its own addresses by number.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/system/digest.h"
#include "session/local_proxy.h"
#include "session_lab.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;

// A small web server on loopback: one thread per connection, running `serve` on its socket.
class TestServer {
public:
    explicit TestServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_.get(), 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                pollfd p{listener_.get(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    if (stopping_) return;
                    continue;
                }
                int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                timeval tv{20, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, fd] {
                    serve_(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~TestServer() {
        stopping_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& w : workers_) w.join();
    }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

private:
    std::function<void(int)> serve_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads from `fd` into `buffer` until it holds a head; takes and answers it. Nothing at the end.
std::optional<std::string> read_head(int fd, std::string& buffer) {
    for (;;) {
        if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            return head;
        }
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

std::string field(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// What a browser reads: everything until the proxy ends the connection.
std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Fd connect_to(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

class ProxyUpstream : public test::LiveSessionTest {
protected:
    std::string name() const { return proxy_host_name(id_); }
    std::string number() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string named() const { return name() + ":" + std::to_string(port_); }
};

// As frameworks guard against DNS rebinding: only loopback names in Host, and an Origin, when
// sent, of the same host; the page refuses to be framed by others.
TEST_F(ProxyUpstream, TheHostsServerSeesTheRequestAsByNumber) {
    std::atomic<std::uint16_t> proxy_port{0};
    std::mutex mutex;
    std::vector<std::string> seen;
    TestServer server([&](int fd) {
        std::string buffer;
        while (auto head = read_head(fd, buffer)) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(*head);
            }
            const bool close = field(*head, "Connection") == "close";
            const std::string port = std::to_string(proxy_port.load());
            const std::string host = field(*head, "Host"), origin = field(*head, "Origin");
            std::string body;
            std::string status = "200 OK";
            if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
                status = "400 Bad Request";
                body = "Invalid HTTP_HOST header: " + host;
            } else if (!origin.empty() && origin != "http://" + host) {
                status = "403 Forbidden";
                body = "CSRF Failed: Origin checking failed - " + origin;
            } else {
                body = "host=" + host + "\nreferer=" + field(*head, "Referer") + "\n";
            }
            send_all(fd, "HTTP/1.1 " + status + "\r\nX-Frame-Options: DENY\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
            if (close) break;
        }
    });
    connect(server.endpoint());
    proxy_port = port_;

    // A form sent from the host's page under its name, and the page's own fetch by number.
    const std::string form = "POST /login?next=/ HTTP/1.1\r\nHost: " + named() + "\r\nOrigin: http://" + named() +
                             "\r\nReferer: http://" + named() + "/login?next=/\r\nSec-Fetch-Site: same-origin\r\n"
                             "Sec-Fetch-Mode: navigate\r\nContent-Length: 3\r\nConnection: close\r\n\r\nx=1";
    auto got = test::tcp_exchange(port_, form);
    ASSERT_EQ(got.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.reply;
    EXPECT_NE(got.reply.find("host=" + number() + "\nreferer=http://" + number() + "/login?next=/\n"), std::string::npos)
        << got.reply;
    // The page shows in the program's frame only: DENY became the program's page as its one ancestor.
    EXPECT_NE(got.reply.find("\r\nContent-Security-Policy: frame-ancestors zerny-app://app\r\n"), std::string::npos);
    EXPECT_EQ(got.reply.find("X-Frame-Options"), std::string::npos);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 1u);
        // Every other byte as the browser sent it.
        EXPECT_EQ(seen[0], "POST /login?next=/ HTTP/1.1\r\nHost: " + number() + "\r\nOrigin: http://" + number() +
                               "\r\nReferer: http://" + number() + "/login?next=/\r\nSec-Fetch-Site: same-origin\r\n"
                               "Sec-Fetch-Mode: navigate\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    }
}

// Every reply of a kept-alive connection reaches the browser byte for byte however it is framed,
// pipelined, chunked in odd pieces, to HEAD, 204 and 304, up to the close and after an upgrade;
// only X-Frame-Options heads change, in place.
TEST_F(ProxyUpstream, RepliesComeThroughWhole) {
    std::mutex mutex;
    std::map<std::string, std::string> sent;  // by the connection's first path: every byte the server sent
    std::mt19937 random(7);
    auto some_bytes = [&](std::size_t n) {
        std::lock_guard lock(mutex);
        std::string s(n, '\0');
        // Bytes that look like reply heads inside bodies too.
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(random());
        const std::string_view fake = "\r\n\r\nHTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\n";
        if (n > 64) s.replace(n / 2, fake.size(), fake);
        return s;
    };
    TestServer server([&](int fd) {
        std::string buffer, out, first;
        auto emit = [&](const std::string& bytes) {
            out += bytes;
            send_all(fd, bytes);
        };
        while (auto head = read_head(fd, buffer)) {
            auto sp = head->find(' ');
            const std::string method = head->substr(0, sp);
            const std::string path = head->substr(sp + 1, head->find(' ', sp + 1) - sp - 1);
            if (first.empty()) first = path;
            const auto size = static_cast<std::size_t>(std::stoul("0" + path.substr(path.rfind('/') + 1)));
            if (path.starts_with("/len/")) {
                auto body = some_bytes(size);
                emit("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + (method == "HEAD" ? "" : body));
            } else if (path.starts_with("/chunk/")) {
                std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                for (std::size_t left = size; left > 0;) {
                    std::size_t n = std::min<std::size_t>(left, 1 + random() % 70000);
                    char hex[32];
                    std::snprintf(hex, sizeof hex, "%zx", n);
                    reply += std::string(hex) + (n % 2 ? ";ext=1" : "") + "\r\n" + some_bytes(n) + "\r\n";
                    left -= n;
                }
                reply += "0\r\nX-Trailer: 1\r\n\r\n";
                // In odd pieces, so that chunk lines straddle them.
                for (std::size_t at = 0; at < reply.size(); at += 997) {
                    emit(reply.substr(at, 997));
                    if (at % 7 == 0) std::this_thread::sleep_for(1ms);
                }
            } else if (path == "/304") {
                emit("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 1234\r\n\r\n");
            } else if (path == "/204") {
                emit("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
            } else if (path == "/framed") {
                emit("HTTP/1.1 200 OK\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Length: 2\r\n\r\nok");
            } else if (path.starts_with("/close/")) {
                emit("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + some_bytes(size));
                break;
            } else if (path == "/upgrade") {
                emit("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                // From here on another protocol: what looks like a head is data.
                emit("HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\n\r\n");
                std::string echo = buffer;
                char buf[4096];
                while (echo.size() < 100) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    echo.append(buf, static_cast<std::size_t>(n));
                }
                emit(echo);
                break;
            }
        }
        std::lock_guard lock(mutex);
        sent[first] = out;
    });
    connect(server.endpoint());
    const std::string host = "Host: " + number() + "\r\n";

    struct Connection {
        std::vector<std::string> requests;
        std::string extra;  // sent after the requests
    };
    std::vector<Connection> connections;
    std::mt19937 pick(11);
    for (int c = 0; c < 12; ++c) {
        Connection conn;
        const int n = 2 + static_cast<int>(pick() % 6);
        for (int r = 0; r < n; ++r) {
            const char* kinds[] = {"/len/", "/chunk/", "HEAD /len/", "/304", "/204", "/framed"};
            std::string kind = kinds[pick() % 6];
            std::string method = "GET";
            if (kind.starts_with("HEAD ")) {
                method = "HEAD";
                kind = kind.substr(5);
            }
            std::string path = kind.ends_with("/") ? kind + std::to_string(pick() % 300000) : kind;
            if (r == 0) {  // names the connection
                method = "GET";
                path = "/len/" + std::to_string(c * 1000 + 1);
            }
            conn.requests.push_back(method + " " + path + " HTTP/1.1\r\n" + host + "\r\n");
        }
        if (c % 3 == 1) conn.requests.push_back("GET /close/" + std::to_string(pick() % 200000) + " HTTP/1.1\r\n" + host + "\r\n");
        connections.push_back(conn);
    }
    Connection upgrade;
    upgrade.requests = {"GET /len/5 HTTP/1.1\r\n" + host + "\r\n",
                        "GET /upgrade HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n"};
    upgrade.extra = "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Length: 40\r\n\r\n" + std::string(60, 'w');
    connections.push_back(upgrade);

    std::vector<std::thread> clients;
    std::vector<std::string> got(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        clients.emplace_back([&, i] {
            auto fd = connect_to(port_);
            std::string all;
            for (const auto& r : connections[i].requests) all += r;  // pipelined, all at once
            send_all(fd.get(), all + connections[i].extra);
            // A reader that pauses now and then, as a slow page does.
            std::string out;
            char buf[8192];
            for (int k = 0;; ++k) {
                if (k % 50 == 0) std::this_thread::sleep_for(5ms);
                // The last request's reply ends the connection when it is delimited by the close;
                // otherwise the test ends its side once everything has come.
                pollfd p{fd.get(), POLLIN, 0};
                if (::poll(&p, 1, 8000) <= 0) break;
                ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
            got[i] = out;
        });
    }
    for (auto& t : clients) t.join();
    // The server notes what it sent once the connection has ended on its side too.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (sent.size() == connections.size()) break;
        }
        std::this_thread::sleep_for(10ms);
    }

    const std::string shown_deny = "HTTP/1.1 200 OK\r\nContent-Security-Policy: frame-ancestors 'self' zerny-app://app\r\n"
                                   "Content-Length: 2\r\n\r\nok";
    const std::string framed = "HTTP/1.1 200 OK\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Length: 2\r\n\r\nok";
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto& first = connections[i].requests[0];
        const std::string path = first.substr(first.find(' ') + 1, first.find(" HTTP/") - first.find(' ') - 1);
        ASSERT_TRUE(sent.count(path)) << path;
        std::string want = sent[path];
        for (std::size_t at = 0; (at = want.find(framed, at)) != std::string::npos; at += shown_deny.size())
            want.replace(at, framed.size(), shown_deny);
        EXPECT_EQ(got[i].size(), want.size()) << path;
        EXPECT_TRUE(got[i] == want) << path;
        if (got[i] != want) {
            std::size_t d = 0;
            while (d < got[i].size() && d < want.size() && got[i][d] == want[d]) ++d;
            std::string reqs;
            for (auto& r : connections[i].requests) reqs += r.substr(0, r.find("\r\n")) + " | ";
            ADD_FAILURE() << "differs at " << d << " requests " << reqs << " got: " << testing::PrintToString(got[i].substr(d > 200 ? d - 200 : 0, 300));
        }
    }
}

// The host's page under its name uses the host's address by number, as its server builds it: the
// image and the credentialed fetch are served, the preflight of a JSON POST is answered by the
// proxy and the POST itself reaches the server; from another host's page, nothing does.
TEST_F(ProxyUpstream, TheHostsPageMayUseItsAddressByNumber) {
    std::mutex mutex;
    std::vector<std::string> seen;
    TestServer server([&](int fd) {
        std::string buffer;
        while (auto head = read_head(fd, buffer)) {
            std::size_t length = 0;
            if (auto cl = field(*head, "Content-Length"); !cl.empty()) length = std::stoul(cl);
            while (buffer.size() < length) {
                char buf[4096];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                buffer.append(buf, static_cast<std::size_t>(n));
            }
            std::string body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex);
                seen.push_back(head->substr(0, head->find("\r\n")) + " origin=" + field(*head, "Origin") + " body=" + body);
            }
            std::string reply = "{\"next\":\"http://" + field(*head, "Host") + "/api/items?page=2\"}";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Total: 7\r\nSet-Cookie: s=1; Path=/\r\n"
                         "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply);
            if (field(*head, "Connection") == "close") return;
        }
    });
    connect(server.endpoint());
    const std::string own = "http://" + named();
    const std::string other = "http://" + proxy_host_name(std::string(64, 'a')) + ":" + std::to_string(port_);
    auto take_seen = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    };

    // The image, by its Referer (no-cors sends no Origin).
    const std::string image = "GET /camera/live.svg HTTP/1.1\r\nHost: " + number() + "\r\nReferer: " + own +
                              "/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
                              "Connection: close\r\n\r\n";
    auto got = test::tcp_exchange(port_, image);
    EXPECT_EQ(got.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.reply;
    EXPECT_EQ(take_seen(), std::vector<std::string>{"GET /camera/live.svg HTTP/1.1 origin= body="});

    // The credentialed fetch, then the preflight and the JSON POST, on one kept-alive connection
    // as a browser sends them: one after the other's reply.
    auto fd = connect_to(port_);
    auto exchange = [&](const std::string& request) {
        send_all(fd.get(), request);
        std::string buffer;
        auto head = read_head(fd.get(), buffer);
        if (!head) return std::string();
        std::size_t length = std::stoul("0" + field(*head, "Content-Length"));
        while (buffer.size() < length) {
            char buf[4096];
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            buffer.append(buf, static_cast<std::size_t>(n));
        }
        return *head + buffer;
    };
    const std::string cors = "Host: " + number() + "\r\nOrigin: " + own + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n";
    for (int round = 0; round < 2; ++round) {  // the first preflight opens the connection, the second comes after a reply
        auto preflight = exchange("OPTIONS /api/items HTTP/1.1\r\n" + cors +
                                  "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
        EXPECT_EQ(preflight.rfind("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + own + "\r\n", 0), 0u) << preflight;
        EXPECT_NE(preflight.find("\r\nAccess-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: content-type\r\n"),
                  std::string::npos) << preflight;
        const std::string json = "{\"a\":" + std::to_string(10 + round) + "}";
        auto posted = exchange("POST /api/items HTTP/1.1\r\n" + cors + "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(json.size()) + "\r\n\r\n" + json);
        EXPECT_EQ(posted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << posted;
        EXPECT_NE(posted.find("\r\nAccess-Control-Allow-Origin: " + own + "\r\n"), std::string::npos) << posted;
    }
    auto fetched = exchange("GET /api/items HTTP/1.1\r\n" + cors + "Cookie: s=1\r\n\r\n");
    EXPECT_EQ(fetched.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched;
    EXPECT_NE(fetched.find("\r\nAccess-Control-Allow-Origin: " + own + "\r\nAccess-Control-Allow-Credentials: true\r\n"
                           "Access-Control-Expose-Headers: Content-Type, X-Total, Content-Length\r\n"),
              std::string::npos) << fetched;
    EXPECT_NE(fetched.find("{\"next\":\"http://" + number() + "/api/items?page=2\"}"), std::string::npos) << fetched;
    fd = Fd();
    // The host's server saw no preflight, and the host's own origin by number.
    const std::string by_number = "origin=http://" + number();
    EXPECT_EQ(take_seen(), (std::vector<std::string>{"POST /api/items HTTP/1.1 " + by_number + " body={\"a\":10}",
                                                      "POST /api/items HTTP/1.1 " + by_number + " body={\"a\":11}",
                                                      "GET /api/items HTTP/1.1 " + by_number + " body="}));

    // The same from another host's page: refused before the host sees it.
    const std::string foreign[] = {
        "GET /camera/live.svg HTTP/1.1\r\nHost: " + number() + "\r\nReferer: " + other +
            "/\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
        "GET /api/items HTTP/1.1\r\nHost: " + number() + "\r\nOrigin: " + other + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n\r\n",
        "OPTIONS /api/items HTTP/1.1\r\nHost: " + number() + "\r\nOrigin: " + other +
            "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nAccess-Control-Request-Method: POST\r\n\r\n",
        "POST /api/items HTTP/1.1\r\nHost: " + number() + "\r\nOrigin: " + other +
            "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
    };
    for (const auto& request : foreign) EXPECT_EQ(test::tcp_exchange(port_, request).reply, "") << request;
    EXPECT_TRUE(take_seen().empty());
}

// A navigation by number to a path is sent to the host's name; "OPTIONS *", which names no page but
// asks the server itself, goes to the host's server as it came, first on a connection or after a
// reply of the host's on it.
TEST_F(ProxyUpstream, OnlyANavigationToAPathIsSentToTheName) {
    std::mutex mutex;
    std::vector<std::string> seen;  // the request lines the host's server got
    // The server's answer to a request line.
    auto answer = [](const std::string& line) {
        const std::string body = "answered " + line;
        return "HTTP/1.1 200 OK\r\nAllow: GET, POST, OPTIONS\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    TestServer server([&](int fd) {
        std::string buffer;
        while (auto head = read_head(fd, buffer)) {
            const std::string line = head->substr(0, head->find("\r\n"));
            {
                std::lock_guard lock(mutex);
                seen.push_back(line);
            }
            send_all(fd, answer(line));
            if (field(*head, "Connection") == "close") break;
        }
    });
    connect(server.endpoint());
    auto take_seen = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    };
    const std::string navigate = "Host: " + number() + "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
                                 "Sec-Fetch-Dest: document\r\n";
    const std::string first = "GET /start HTTP/1.1\r\nHost: " + named() + "\r\n\r\n";
    struct Case {
        std::string line;
        bool to_name;  // answered with the redirect to the host's name
    };
    const Case cases[] = {
        {"OPTIONS * HTTP/1.1", false},
        {"GET /items?page=2 HTTP/1.1", true},
        {"OPTIONS /items HTTP/1.1", true},
    };
    for (const auto& c : cases) {
        const std::string target = c.line.substr(c.line.find(' ') + 1, c.line.rfind(' ') - c.line.find(' ') - 1);
        const std::string request = c.line + "\r\n" + navigate + "Connection: close\r\n\r\n";
        const std::string answered = answer(c.line), start_answer = answer("GET /start HTTP/1.1");
        // The first request of a connection.
        auto got = test::tcp_exchange(port_, request);
        if (c.to_name) {
            EXPECT_EQ(got.reply.rfind("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://" + named() + target + "\r\n", 0), 0u)
                << c.line << ": " << got.reply;
            EXPECT_TRUE(take_seen().empty()) << c.line;
        } else {
            EXPECT_EQ(got.reply, answered) << c.line;
            EXPECT_EQ(take_seen(), std::vector<std::string>{c.line});
        }
        // After a reply of the host's on the same connection: a navigation to a path ends the
        // connection before it (the browser sends it again on a new one, and gets the redirect).
        got = test::tcp_exchange(port_, first + request);
        if (c.to_name) {
            EXPECT_EQ(got.reply, start_answer) << c.line;
            EXPECT_EQ(take_seen(), std::vector<std::string>{"GET /start HTTP/1.1"}) << c.line;
        } else {
            EXPECT_EQ(got.reply, start_answer + answered) << c.line;
            EXPECT_EQ(take_seen(), (std::vector<std::string>{"GET /start HTTP/1.1", c.line}));
        }
    }
}

// Many downloads at once, of random sizes, pipelined, some delimited by the close, read by slow
// and pausing readers: every byte of every body as the host made it.
TEST_F(ProxyUpstream, DownloadBatteryIsByteExact) {
    connect();
    std::mt19937 random(2024);
    struct Job {
        std::vector<std::size_t> sizes;
        bool close_last = false;
        int pause_every = 0;
    };
    std::vector<Job> jobs;
    std::size_t downloads = 0;
    for (int c = 0; c < 80; ++c) {
        Job job;
        const int n = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < n; ++i) {
            // Mostly small, some up to 1 MiB, some empty.
            std::size_t size = random() % 5 == 0 ? random() % (1 << 20) : random() % 40000;
            if (random() % 20 == 0) size = 0;
            job.sizes.push_back(size);
        }
        job.close_last = c % 4 == 0;
        job.pause_every = c % 3 == 0 ? 1 + static_cast<int>(random() % 8) : 0;
        downloads += job.sizes.size();
        jobs.push_back(job);
    }
    ASSERT_GE(downloads, 200u);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        readers.emplace_back([&, j] {
            const auto& job = jobs[j];
            auto fd = connect_to(port_);
            int small = 4096;
            if (j % 6 == 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            std::string requests;
            for (std::size_t i = 0; i < job.sizes.size(); ++i) {
                bool last = i + 1 == job.sizes.size();
                requests += "GET /exports/f" + std::to_string(j) + "-" + std::to_string(i) + ".bin?size=" +
                            std::to_string(job.sizes[i]) + (last && job.close_last ? "&nolength=1" : "") +
                            " HTTP/1.1\r\nHost: " + number() + "\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
            }
            send_all(fd.get(), requests);
            std::string buffer;
            char buf[16384];
            int reads = 0;
            auto fill = [&] {
                if (job.pause_every && ++reads % job.pause_every == 0) std::this_thread::sleep_for(2ms);
                ssize_t n = ::recv(fd.get(), buf, job.pause_every ? 1500 : sizeof buf, 0);
                if (n <= 0) return false;
                buffer.append(buf, static_cast<std::size_t>(n));
                return true;
            };
            for (std::size_t i = 0; i < job.sizes.size(); ++i) {
                std::size_t end;
                while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
                    if (!fill()) return void(++failures);
                std::string head = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                const bool delimited = i + 1 == job.sizes.size() && job.close_last;
                if (!delimited) {
                    while (buffer.size() < job.sizes[i])
                        if (!fill()) return void(++failures);
                } else {
                    while (fill()) {
                    }
                }
                std::string body = buffer.substr(0, job.sizes[i]);
                buffer.erase(0, job.sizes[i]);
                if (!test::is_download_pattern(body, job.sizes[i])) {
                    ADD_FAILURE() << "download " << j << "-" << i << " of " << job.sizes[i] << " bytes differs";
                    ++failures;
                }
            }
            // Nothing after the last reply.
            while (fill()) {
            }
            if (!buffer.empty()) ++failures;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Hundreds of downloads of random bytes from the host's own server, each framed by a length, in
// chunks or up to the close, some under X-Frame-Options (a head the proxy changes), pipelined
// several to a connection and read by fast, slow and pausing readers: the body the browser decodes
// has the SHA-256 of the body the server sent, every one.
TEST_F(ProxyUpstream, DownloadsFromTheHostsServerKeepTheirSha256) {
    // Random bytes that every body is a slice of, at an offset of its own.
    constexpr std::size_t kLargest = 1 << 20;
    std::string pool(3 * kLargest, '\0');
    {
        std::mt19937_64 fill(37);
        for (std::size_t i = 0; i < pool.size(); i += 8) {
            const std::uint64_t v = fill();
            std::memcpy(pool.data() + i, &v, 8);
        }
    }
    struct Download {
        std::string path;
        std::size_t size = 0, offset = 0;
        std::string framing;  // "length", "chunked" or "close"
        bool guarded = false;
    };
    std::mt19937 random(4107);
    std::vector<std::vector<Download>> connections(90);
    std::map<std::string, Download> by_path;
    std::size_t downloads = 0;
    for (std::size_t c = 0; c < connections.size(); ++c) {
        const int n = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < n; ++i) {
            Download d;
            d.size = random() % 5 == 0 ? random() % kLargest : random() % 50000;
            if (random() % 25 == 0) d.size = 0;
            d.offset = random() % (pool.size() - d.size);
            const bool last = i + 1 == n;
            const char* framings[] = {"length", "chunked", "close"};
            d.framing = framings[random() % (last ? 3 : 2)];
            d.guarded = random() % 3 == 0;
            d.path = "/exports/" + std::to_string(c) + "-" + std::to_string(i) + ".bin?size=" + std::to_string(d.size) +
                     "&offset=" + std::to_string(d.offset) + "&framing=" + d.framing + (d.guarded ? "&guard=1" : "");
            by_path[d.path] = d;
            connections[c].push_back(d);
        }
        downloads += connections[c].size();
    }
    ASSERT_GE(downloads, 300u);

    std::mutex mutex;
    std::map<std::string, std::string> sent;  // path -> SHA-256 of the body the server sent
    TestServer server([&](int fd) {
        std::mt19937 pieces(static_cast<unsigned>(fd));
        std::string buffer;
        while (auto head = read_head(fd, buffer)) {
            const std::string path = head->substr(head->find(' ') + 1, head->find(" HTTP/") - head->find(' ') - 1);
            Download d;
            {
                std::lock_guard lock(mutex);
                auto it = by_path.find(path);
                if (it == by_path.end()) return;
                d = it->second;
            }
            const std::string_view body(pool.data() + d.offset, d.size);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
            if (d.guarded) reply += "X-Frame-Options: DENY\r\n";
            if (d.framing == "length") {
                reply += "Content-Length: " + std::to_string(d.size) + "\r\n\r\n";
                reply += body;
            } else if (d.framing == "chunked") {
                reply += "Transfer-Encoding: chunked\r\n\r\n";
                for (std::size_t at = 0; at < d.size;) {
                    const std::size_t n = std::min<std::size_t>(d.size - at, 1 + pieces() % 40000);
                    char hex[32];
                    std::snprintf(hex, sizeof hex, "%zx", n);
                    reply += std::string(hex) + (n % 3 == 0 ? ";part=" + std::to_string(at) : "") + "\r\n";
                    reply += body.substr(at, n);
                    reply += "\r\n";
                    at += n;
                }
                reply += "0\r\n\r\n";
            } else {
                reply += "Connection: close\r\n\r\n";
                reply += body;
            }
            {
                std::lock_guard lock(mutex);
                sent[path] = platform::sha256_base64(body);
            }
            // In pieces of random sizes, so that heads and chunk lines straddle the host's writes.
            for (std::size_t at = 0; at < reply.size();) {
                const std::size_t n = std::min<std::size_t>(reply.size() - at, 1 + pieces() % 70000);
                if (!send_all(fd, std::string_view(reply).substr(at, n))) return;
                at += n;
            }
            if (d.framing == "close" || field(*head, "Connection") == "close") return;
        }
    });
    connect(server.endpoint());

    std::vector<std::map<std::string, std::string>> got(connections.size());  // path -> SHA-256 decoded
    std::vector<std::string> trouble(connections.size());
    std::vector<std::thread> readers;
    for (std::size_t c = 0; c < connections.size(); ++c) {
        readers.emplace_back([&, c] {
            const auto& list = connections[c];
            auto fd = connect_to(port_);
            // Every fifth reader has a small window and pauses long enough for the tunnel's
            // buffers behind it to fill; others read in small pieces with short pauses.
            const int kind = static_cast<int>(c % 5);
            if (kind == 2) {
                int small = 16384;
                ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            std::string requests;
            for (std::size_t i = 0; i < list.size(); ++i)
                requests += "GET " + list[i].path + " HTTP/1.1\r\nHost: " + named() + "\r\n" +
                            (i + 1 == list.size() ? "Connection: close\r\n" : "") + "\r\n";
            send_all(fd.get(), requests);  // pipelined: all at once
            std::string buffer;
            std::size_t taken = 0, reads = 0;
            char buf[65536];
            auto fill = [&] {
                ++reads;
                if (kind == 1 && reads % 4 == 0) std::this_thread::sleep_for(1ms);
                if (kind == 2 && reads % 200 == 0 && reads <= 600) std::this_thread::sleep_for(150ms);
                const std::size_t want = kind == 1 ? 1500 : kind == 3 ? 1 + (reads * 7919) % 3000 : sizeof buf;
                ssize_t n = ::recv(fd.get(), buf, want, 0);
                if (n <= 0) return false;
                buffer.append(buf, static_cast<std::size_t>(n));
                return true;
            };
            // Takes `n` bytes from the front of what has come, reading as needed.
            auto take = [&](std::size_t n, std::string& out) {
                while (buffer.size() - taken < n)
                    if (!fill()) return false;
                out.append(buffer, taken, n);
                taken += n;
                if (taken > (1 << 20)) {
                    buffer.erase(0, taken);
                    taken = 0;
                }
                return true;
            };
            auto line = [&](std::string& out) {
                std::size_t end;
                while ((end = buffer.find("\r\n", taken)) == std::string::npos)
                    if (!fill()) return false;
                out = buffer.substr(taken, end - taken);
                taken = end + 2;
                return true;
            };
            for (const auto& d : list) {
                std::string head, l;
                while (line(l) && !l.empty()) head += l + "\r\n";
                if (head.empty()) return void(trouble[c] = "no reply for " + d.path);
                if (d.guarded && (head.find("\r\nContent-Security-Policy: frame-ancestors zerny-app://app\r\n") ==
                                      std::string::npos ||
                                  head.find("X-Frame-Options") != std::string::npos))
                    return void(trouble[c] = "head not shown to the program's page only: " + head);
                std::string body;
                if (head.find("\r\nContent-Length: ") != std::string::npos) {
                    if (!take(d.size, body)) return void(trouble[c] = "short body " + d.path);
                } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
                    for (;;) {
                        if (!line(l)) return void(trouble[c] = "cut in chunks " + d.path);
                        const std::size_t n = std::stoul(l.substr(0, l.find(';')), nullptr, 16);
                        if (n == 0) break;
                        std::string crlf;
                        if (!take(n, body) || !take(2, crlf) || crlf != "\r\n")
                            return void(trouble[c] = "broken chunk " + d.path);
                    }
                    while (line(l) && !l.empty()) {
                    }
                } else {
                    while (fill()) {
                    }
                    body = buffer.substr(taken);
                    taken = buffer.size();
                }
                got[c][d.path] = platform::sha256_base64(body);
            }
            // Nothing after the last reply.
            while (fill()) {
            }
            if (taken != buffer.size()) trouble[c] = "bytes after the last reply";
        });
    }
    for (auto& t : readers) t.join();

    std::lock_guard lock(mutex);
    std::size_t checked = 0;
    for (std::size_t c = 0; c < connections.size(); ++c) {
        EXPECT_EQ(trouble[c], "") << "connection " << c;
        for (const auto& d : connections[c]) {
            ASSERT_TRUE(sent.count(d.path)) << d.path;
            EXPECT_EQ(got[c][d.path], sent[d.path]) << d.path;
            checked += got[c][d.path] == sent[d.path];
        }
    }
    EXPECT_EQ(checked, downloads);
}

} // namespace
} // namespace zerny::session
