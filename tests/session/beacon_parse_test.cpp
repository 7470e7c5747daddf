// The LAN beacon's reading rules, case by case, and the budget of its log lines over time; the same
// budget for the log lines of any writer, with its count line.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session/beacon.h"
#include "session/beacon_parse.h"
#include "session/engine_log.h"
#include "session_test_util.h"
#include "test_env.h"
#include "wait.h"

namespace zerny::session {
namespace {

const std::string host = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::optional<std::uint16_t> parse(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return parse_lan_beacon(bytes, host);
}

struct Case {
    const char* what;
    std::string payload;
    std::optional<std::uint16_t> port;
};

TEST(LanBeaconParse, AcceptsAndRefusesByTheRules) {
    std::string upper_host = host;
    for (auto& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {"plain, line feed", "ZR1-LAN1 " + host + " 8443\n", 8443},
        {"tabs and runs of blanks", "ZR1-LAN1\t\t" + host + "   \t8443", 8443},
        {"leading and trailing white space", "  \r\nZR1-LAN1 " + host + " 8443 \r\n", 8443},
        {"fourth word ignored", "ZR1-LAN1 " + host + " 8443 extra words", 8443},
        {"plus sign", "ZR1-LAN1 " + host + " +8443", 8443},
        {"leading zeros", "ZR1-LAN1 " + host + " 008443", 8443},
        {"lowest port", "ZR1-LAN1 " + host + " 1", 1},
        {"highest port", "ZR1-LAN1 " + host + " 65535", 65535},
        {"no-break space", "ZR1-LAN1\u00A0" + host + "\u00A08443", 8443},
        {"ideographic space", "ZR1-LAN1\u3000" + host + "\u30008443", 8443},
        {"next line U+0085", "ZR1-LAN1\u0085" + host + "\u20288443", 8443},
        {"vertical tab and form feed", "ZR1-LAN1\v" + host + "\f8443", 8443},
        {"port zero", "ZR1-LAN1 " + host + " 0", std::nullopt},
        {"port 65536", "ZR1-LAN1 " + host + " 65536", std::nullopt},
        {"huge port", "ZR1-LAN1 " + host + " 99999999999999999999", std::nullopt},
        {"minus", "ZR1-LAN1 " + host + " -1", std::nullopt},
        {"lone plus", "ZR1-LAN1 " + host + " +", std::nullopt},
        {"lone minus", "ZR1-LAN1 " + host + " -", std::nullopt},
        {"two plus signs", "ZR1-LAN1 " + host + " ++8443", std::nullopt},
        {"letter in port", "ZR1-LAN1 " + host + " 84a3", std::nullopt},
        {"full-width digits", "ZR1-LAN1 " + host + " \uFF18\uFF14", std::nullopt},
        {"lower-case tag", "zr1-lan1 " + host + " 8443", std::nullopt},
        {"other tag", "ZR1-LAN2 " + host + " 8443", std::nullopt},
        {"upper-case identity", "ZR1-LAN1 " + upper_host + " 8443", std::nullopt},
        {"other identity", "ZR1-LAN1 " + std::string(64, 'a') + " 8443", std::nullopt},
        {"two words", "ZR1-LAN1 " + host, std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", " \t\n", std::nullopt},
        {"zero-width space is no separator", "ZR1-LAN1\u200B" + host + " 8443", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.payload), c.port) << c.what;
    }
}

TEST(LanBeaconParse, InvalidUtf8BecomesReplacementWithoutEatingSeparators) {
    // A truncated three-byte sequence right before the blank: the blank still separates.
    std::vector<std::uint8_t> bytes = {0xE2, 0x80, ' ', 'a', 0xFF, 'b', ' ', 0xC3};
    auto words = split_beacon_words(bytes);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "\uFFFD");
    EXPECT_EQ(words[1], "a\uFFFDb");
    EXPECT_EQ(words[2], "\uFFFD");

    // An invalid byte inside the tag makes the datagram match nothing.
    std::string text = "ZR1-LAN1 " + host + " 8443";
    std::vector<std::uint8_t> bad(text.begin(), text.end());
    bad[3] = 0xFF;
    EXPECT_EQ(parse_lan_beacon(bad, host), std::nullopt);
    // Overlong encodings and surrogates are invalid, not white space.
    std::vector<std::uint8_t> overlong_blank = {'Z', 'R', '1', '-', 'L', 'A', 'N', '1', 0xC0, 0xA0};
    EXPECT_EQ(split_beacon_words(overlong_blank).size(), 1u);
    std::vector<std::uint8_t> surrogate = {0xED, 0xA0, 0x80};
    EXPECT_EQ(split_beacon_words(surrogate), (std::vector<std::string>{"\uFFFD\uFFFD\uFFFD"}));
}

using namespace std::chrono_literals;
using Clock = BeaconLineBudget::Clock;

TEST(LanBeaconLineBudget, FiveHostsEachHeardTwiceASecondAreAlwaysLogged) {
    BeaconLineBudget budget(10s);
    const auto start = Clock::time_point{} + 1h;
    std::size_t admitted = 0, left_out = 0;
    // Ten minutes of five hosts beaconing once a second, each heard by a session and an attempt.
    for (int second = 0; second < 600; ++second) {
        for (int line = 0; line < 10; ++line) {
            const auto now = start + std::chrono::seconds(second) + std::chrono::milliseconds(line * 7);
            left_out += budget.roll(now);
            admitted += budget.admit(now) ? 1 : 0;
        }
        EXPECT_EQ(budget.summary_due(), std::nullopt);
    }
    EXPECT_EQ(admitted, 6000u);
    EXPECT_EQ(left_out + budget.take_left_out(), 0u);
}

TEST(LanBeaconLineBudget, AFloodGetsTheBudgetAndOneCountPerInterval) {
    BeaconLineBudget budget(10s);
    const auto start = Clock::time_point{} + 1h;
    std::size_t admitted = 0;
    for (int i = 0; i < 1297; ++i) {
        const auto now = start + std::chrono::microseconds(i * 100);
        EXPECT_EQ(budget.roll(now), 0u);
        admitted += budget.admit(now) ? 1 : 0;
    }
    EXPECT_EQ(admitted, lan_beacon_lines_per_interval);
    ASSERT_EQ(budget.summary_due(), start + 10s);
    EXPECT_EQ(budget.roll(start + 9s), 0u);  // the interval has not ended
    EXPECT_EQ(budget.roll(start + 10s), 1297u - lan_beacon_lines_per_interval);
    EXPECT_EQ(budget.roll(start + 11s), 0u);  // told once
    // The next line starts an interval with the whole budget.
    EXPECT_TRUE(budget.admit(start + 30s));
    EXPECT_EQ(budget.summary_due(), std::nullopt);
    // Left out meanwhile and not yet told: the socket's close takes it.
    for (std::size_t i = 0; i < lan_beacon_lines_per_interval; ++i) budget.admit(start + 31s);
    EXPECT_EQ(budget.take_left_out(), 1u);
    EXPECT_EQ(budget.take_left_out(), 0u);
}

// Writers on several threads share one budget; a flood that stops has its count written when its
// interval ends, once, and the next interval has the whole budget again.
TEST(BudgetedLines, AFloodThatStopsIsCountedWhenItsIntervalEnds) {
    zerny::test::ScopedHome home;
    auto count_messages = [](const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& m : test::log_messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    BudgetedLines lines("flood_suppressed", 10);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) lines.write("flood t=" + std::to_string(t) + " i=" + std::to_string(i), 1s, io.get_executor());
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(count_messages("flood t="), 10u);
    EXPECT_TRUE(zerny::test::eventually([&] { return count_messages("flood_suppressed ") == 1; }, 10s));
    EXPECT_TRUE(test::log_has("flood_suppressed count=190 interval_ms=1000"));
    lines.write("flood later", 1s, io.get_executor());
    EXPECT_TRUE(test::log_has("flood later"));
    std::this_thread::sleep_for(1500ms);  // the later interval ends with nothing left out
    EXPECT_EQ(count_messages("flood_suppressed "), 1u);
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace zerny::session
