// The content filter's rules of what hosts' pages may reach on this machine, read the way WebKit
// reads a content-blocker list (rules in order; a "block" blocks, a later "ignore-previous-rules"
// lets through; a rule counts when its url-filter matches the request's address and its if-frame-url
// and if-top-url, where given, match the address of the frame that asks and of its window's top).
#include "platform/webview/page_reach.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace zerny::platform::webview;

bool any_matches(const nlohmann::json& patterns, const std::string& text) {
    for (const auto& p : patterns)
        if (std::regex_search(text, std::regex(p.get<std::string>(), std::regex::ECMAScript | std::regex::icase)))
            return true;
    return false;
}

// Whether the rules let a request to `url` through from a frame showing `frame` under `top`.
bool reaches(const std::string& rules_text, const std::string& top, const std::string& frame, const std::string& url) {
    auto rules = nlohmann::json::parse(rules_text);
    bool blocked = false;
    for (const auto& rule : rules) {
        const auto& trigger = rule.at("trigger");
        if (!any_matches(nlohmann::json::array({trigger.at("url-filter")}), url)) continue;
        if (trigger.contains("if-frame-url") && !any_matches(trigger["if-frame-url"], frame)) continue;
        if (trigger.contains("if-top-url") && !any_matches(trigger["if-top-url"], top)) continue;
        const std::string type = rule.at("action").at("type");
        if (type == "block") blocked = true;
        else if (type == "ignore-previous-rules") blocked = false;
    }
    return !blocked;
}

const std::string kNameA = "aaaa2345.localhost", kNameB = "bbbb2345.localhost";
const std::vector<ServedHost> kBoth = {{8088, kNameA, "remote.html?hostNodeId=aa&"},
                                       {8089, kNameB, "remote.html?hostNodeId=bb&"}};
const std::string kRemoteA = "zerny-app://app/remote.html?hostNodeId=aa&promptRecent=0";
const std::string kRemoteB = "zerny-app://app/remote.html?hostNodeId=bb&promptRecent=1";
const std::string kPageA = "http://" + kNameA + ":8088/live?x=1";
const std::string kPageB = "http://" + kNameB + ":8089/";

TEST(PageReach, EachHostsPagesReachTheirOwnProxyAndTheOutsideOnly) {
    struct Case {
        std::string top, frame, url;
        bool reached;
    };
    const Case cases[] = {
        // A's page in the remote window reaches its own proxy by name, by number, by "localhost".
        {kRemoteA, kPageA, "http://" + kNameA + ":8088/camera/live.svg", true},
        {kRemoteA, kPageA, "http://127.0.0.1:8088/api?x=1", true},
        {kRemoteA, kPageA, "http://localhost:8088/", true},
        {kRemoteA, kPageA, "ws://" + kNameA + ":8088/socket", true},
        // ... also from frames it opens there (a new frame's document is about:blank at first).
        {kRemoteA, "about:blank", "http://" + kNameA + ":8088/panel", true},
        {kRemoteA, "about:srcdoc", "http://127.0.0.1:8088/panel", true},
        // ... and the world outside this machine.
        {kRemoteA, kPageA, "https://cdn.example.com/lib.js", true},
        {kRemoteA, kPageA, "http://192.0.2.10:8123/", true},
        {kRemoteA, kPageA, "http://127.example.com/", true},
        {kRemoteA, kPageA, "http://localhost.example.com/", true},
        // Nothing else of this machine: the other host by every address, from any frame.
        {kRemoteA, kPageA, "http://" + kNameB + ":8089/act?x=1", false},
        {kRemoteA, kPageA, "http://127.0.0.1:8089/act?x=1", false},
        {kRemoteA, kPageA, "http://localhost:8089/act?x=1", false},
        {kRemoteA, "about:blank", "http://" + kNameB + ":8089/", false},
        {kRemoteA, "about:blank", "http://127.0.0.1:8089/", false},
        {kRemoteA, "https://cdn.example.com/frame", "http://" + kNameB + ":8089/", false},
        // Another port of either name, another name below localhost, other loopback addresses.
        {kRemoteA, kPageA, "http://" + kNameB + ":9999/", false},
        {kRemoteA, kPageA, "http://" + kNameA + ":9999/", false},
        {kRemoteA, kPageA, "http://cccc.localhost:8088/", false},
        {kRemoteA, kPageA, "http://a.b.localhost/", false},
        {kRemoteA, kPageA, "http://localhost/", false},
        {kRemoteA, kPageA, "http://localhost.:8088/", false},
        {kRemoteA, kPageA, "http://" + kNameA + ".:8088/", false},
        {kRemoteA, kPageA, "http://127.0.0.2:8088/", false},
        {kRemoteA, kPageA, "http://127.1.2.3/", false},
        {kRemoteA, kPageA, "http://[::1]:8088/", false},
        {kRemoteA, kPageA, "http://[::]:8088/", false},
        {kRemoteA, kPageA, "http://[::ffff:7f00:1]:8088/", false},
        {kRemoteA, kPageA, "http://0.0.0.0:8088/", false},
        {kRemoteA, kPageA, "http://user@127.0.0.1:8088/", false},
        {kRemoteA, kPageA, "https://127.0.0.1:9443/", false},
        {kRemoteA, kPageA, "ws://127.0.0.1:9229/", false},
        // The remote window showing B: the frame still showing A's page goes on to B's.
        {kRemoteB, kPageA, "http://127.0.0.1:8089/?access=remote", true},
        {kRemoteB, kPageA, "http://" + kNameB + ":8089/?access=remote", true},
        {kRemoteB, "about:blank", "http://" + kNameB + ":8089/", true},
        {kRemoteB, "about:blank", "http://" + kNameA + ":8088/", false},
        // A window A's page opened: its top is A's, and every frame in it reaches A only.
        {kPageA, kPageA, "http://" + kNameA + ":8088/x", true},
        {kPageA, "about:blank", "http://127.0.0.1:8088/x", true},
        {kPageA, "about:blank", "http://" + kNameB + ":8089/x", false},
        {kPageA, kPageA, "http://127.0.0.1:8089/x", false},
        {kPageA, kPageA, "https://help.example.com/", true},
        // B's page (its window, its frame) reaches B, never A.
        {kPageB, kPageB, "http://" + kNameB + ":8089/x", true},
        {kPageB, kPageB, "http://" + kNameA + ":8088/x", false},
        // A program page that shows no host: nothing of this machine.
        {"zerny-app://app/index.html", "zerny-app://app/index.html", "http://127.0.0.1:8088/", false},
        {"zerny-app://app/remote.html?hostNodeId=aab&promptRecent=0", "about:blank", "http://127.0.0.1:8088/", false},
        {"zerny-app://app/remote.html?x=1&hostNodeId=aa&", "about:blank", "http://127.0.0.1:8088/", false},
    };
    const std::string rules = reach_rules(kBoth);
    for (const auto& c : cases)
        EXPECT_EQ(reaches(rules, c.top, c.frame, c.url), c.reached)
            << "top " << c.top << ", frame " << c.frame << ", request " << c.url;
}

// A host whose session ended is reached by no page, its own pages included; without hosts nothing
// of this machine is.
TEST(PageReach, AnEndedHostIsReachedByNoPage) {
    const std::string only_b = reach_rules({kBoth[1]});
    for (const std::string& url : {"http://" + kNameA + ":8088/poll", std::string("http://127.0.0.1:8088/poll"),
                                  std::string("http://localhost:8088/poll")}) {
        EXPECT_FALSE(reaches(only_b, kRemoteA, kPageA, url)) << url;
        EXPECT_FALSE(reaches(only_b, kPageA, kPageA, url)) << url;
        EXPECT_FALSE(reaches(only_b, kRemoteB, "about:blank", url)) << url;
    }
    EXPECT_TRUE(reaches(only_b, kRemoteB, kPageB, "http://" + kNameB + ":8089/poll"));
    const std::string none = reach_rules({});
    EXPECT_FALSE(reaches(none, kPageB, kPageB, "http://" + kNameB + ":8089/poll"));
    EXPECT_TRUE(reaches(none, kPageB, kPageB, "https://cdn.example.com/"));
}

}  // namespace
