// The remote window: its page address, the attributes of a new window, reuse of an existing one,
// and the error texts, through a recording fake of the shell's windows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_window_system.h"
#include "session_test_util.h"
#include "session/controller.h"
#include "session/remote_window.h"
#include "store/log.h"
#include "store/recent_connections.h"
#include "test_env.h"

namespace zerny::session {
namespace {

using zerny::test::FakeWindowSystem;
using zerny::test::ScopedHome;

// Two 64-character hex ids whose first eight and last six characters differ, so the short ids
// built from them ("01234567...abcdef" and "fedcba98...543210") can be told apart in the
// assertions below.
const std::string host_a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string host_b = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Unreserved letters, digits and "*-._" stay as they are, a blank becomes '+', '~' and the
// reserved signs are percent-escaped, and a multibyte UTF-8 character is escaped byte by byte. The
// empty string maps to itself.
TEST(RemoteWindow, FormEncodingTable) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {host_a, host_a},
        {"a b", "a+b"},
        {"a&b=c", "a%26b%3Dc"},
        {"*-._~", "*-._%7E"},
        {"/?#%+", "%2F%3F%23%25%2B"},
        {"显", "%E6%98%BE"},
        {"", ""},
    };
    // The input is streamed as the failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

TEST(RemoteWindow, PageAddressKeepsItsTwoKeys) {
    EXPECT_EQ(remote_page_address(host_a, true), "remote.html?hostNodeId=" + host_a + "&promptRecent=1");
    EXPECT_EQ(remote_page_address(host_a, false), "remote.html?hostNodeId=" + host_a + "&promptRecent=0");
    // An id holding '&' and '=' is escaped whole, so it cannot add a key of its own. The only bare
    // promptRecent is the one appended from the flag.
    EXPECT_EQ(remote_page_address("x y&promptRecent=1", false),
              "remote.html?hostNodeId=x+y%26promptRecent%3D1&promptRecent=0");
}

// The page the window gets back asks nothing again, whatever the load it gives back asked.
TEST(RemoteWindow, PageAgainAsksNothing) {
    // Whatever flag the address was built with, the page given back equals the same address built
    // with false.
    for (bool prompt : {true, false})
        EXPECT_EQ(remote_page_again(remote_page_address(host_a, prompt)), remote_page_address(host_a, false));
    // The id here contains the text "&promptRecent=1" in escaped form, so only the real trailing
    // key may be rewritten and the escaped copy must survive.
    EXPECT_EQ(remote_page_again(remote_page_address("x y&promptRecent=1", true)), remote_page_address("x y&promptRecent=1", false));
    // An address that is not the remote page passes through unchanged.
    EXPECT_EQ(remote_page_again("index.html"), "index.html");
    // The options built for a window carry the same rewrite as their page_again callback.
    EXPECT_EQ(remote_window_options(host_a, true, {}).page_again(remote_page_address(host_a, true)),
              remote_page_address(host_a, false));
}

TEST(RemoteWindow, CreatesTheWindowWithItsAttributesAndMaximizesIt) {
    ScopedHome home;
    FakeWindowSystem windows;
    // The lookup answers only for port 8090 and names host_b there. This shows that page_host asks
    // this function per port rather than answering with host_a, for which the window is opened.
    HostOfPort hosts = [](int port) -> std::optional<HostOfPage> {
        if (port != 8090) return std::nullopt;
        return HostOfPage{host_b, remote_page_host_name(host_b), remote_page_address(host_b, false)};
    };
    // No window labelled "remote" exists yet, so this call takes the creation path.
    ASSERT_TRUE(present_remote_window(windows, host_a, true, hosts));
    auto w = windows.window("remote");
    ASSERT_TRUE(w);
    const auto& o = w->options();
    EXPECT_EQ(o.label, "remote");
    EXPECT_EQ(o.page, "remote.html?hostNodeId=" + host_a + "&promptRecent=1");
    // The title carries host_a's short id: its first eight hex characters, "...", then its last
    // six.
    EXPECT_EQ(o.title, "Zerny Viewer - 01234567...abcdef");
    EXPECT_EQ(o.inner_width, 1440);
    EXPECT_EQ(o.inner_height, 960);
    EXPECT_EQ(o.min_inner_width, 1024);
    EXPECT_EQ(o.min_inner_height, 720);
    EXPECT_TRUE(o.resizable);
    EXPECT_TRUE(o.maximizable);
    EXPECT_TRUE(o.visible);
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.centered);
    EXPECT_TRUE(o.download_handler);
    // The frame's hosts are the sessions' by their ports, not the host the window was made for.
    ASSERT_TRUE(o.page_host);
    EXPECT_FALSE(o.page_host(8088));
    auto framed = o.page_host(8090);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->host_node_id, host_b);
    EXPECT_EQ(framed->name(), "fedcba98...543210");
    EXPECT_EQ(framed->page, "remote.html?hostNodeId=" + host_b + "&promptRecent=0");
    // The fake records exactly two calls on creation: the create with the page, then a maximize.
    EXPECT_EQ(windows.log(), (std::vector<std::string>{"create remote " + o.page, "maximize remote"}));
}

TEST(RemoteWindow, ReusesTheWindowByNavigatingAndBringingItForward) {
    ScopedHome home;
    FakeWindowSystem windows;
    ASSERT_TRUE(present_remote_window(windows, host_a, true));
    // Forgets the creation calls so that only the second call's operations are compared.
    windows.clear();
    ASSERT_TRUE(present_remote_window(windows, host_b, false));
    const std::string page = "remote.html?hostNodeId=" + host_b + "&promptRecent=0";
    // Reuse navigates first, then unminimizes, shows, centers, maximizes and focuses, in this
    // order, and creates nothing.
    EXPECT_EQ(windows.log(), (std::vector<std::string>{
                                 "navigate remote " + page,
                                 "unminimize remote", "show remote", "center remote",
                                 "maximize remote", "focus remote"}));
    // The title is set only at creation.
    EXPECT_EQ(windows.window("remote")->options().title, "Zerny Viewer - 01234567...abcdef");
}

// What the shell names a host's page by (its script dialogs): by the host's saved name when it has
// one, read when asked, else by its short id.
TEST(RemoteWindow, NamesTheHostOfItsPageBySavedNameElseShortId) {
    ScopedHome home;
    // The name is a callable that reads the store each time it is called. Later renames and
    // removals therefore show through this same object.
    const auto name = remote_page_host_name(host_a);
    ASSERT_TRUE(name);
    EXPECT_EQ(name(), "01234567...abcdef");
    // Both hosts are stored before they are renamed, and the renames are checked to succeed.
    store::remember_recent_connection(host_a, "ZR1.code-a", 8088);
    store::remember_recent_connection(host_b, "ZR1.code-b", 8089);
    ASSERT_TRUE(store::rename_stored_recent_connection(host_a, "实验室显微镜"));
    ASSERT_TRUE(store::rename_stored_recent_connection(host_b, "另一台"));
    EXPECT_EQ(name(), "实验室显微镜");
    // A name made for another host reads that host's own saved name, not host_a's.
    EXPECT_EQ(remote_page_host_name(host_b)(), "另一台");
    ASSERT_TRUE(store::remove_stored_recent_connection(host_a));
    // Once the saved entry is removed, the same callable falls back to the short id.
    EXPECT_EQ(name(), "01234567...abcdef");
}

// Reads the whole viewer log under the scoped home, so that logged failures can be searched.
std::string read_log() {
    std::ifstream in(store::viewer_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(RemoteWindow, FailuresOfAnExistingWindowAreLoggedOrIgnored) {
    ScopedHome home;
    FakeWindowSystem windows;
    ASSERT_TRUE(present_remote_window(windows, host_a, false));
    // Every operation a reuse performs is made to fail on the already created window.
    for (const char* op : {"navigate", "unminimize", "show", "center", "maximize", "focus"}) windows.fail(op);
    windows.clear();
    // The call still succeeds: failures on an existing window do not make the present call fail.
    EXPECT_TRUE(present_remote_window(windows, host_b, false));
    // Six entries means no failure stopped the sequence early.
    EXPECT_EQ(windows.log().size(), 6u);  // every operation still tried
    // The navigate failure is logged with the host being shown and the fake's error text.
    EXPECT_NE(read_log().find("remote_window_navigate_failed host_node_id=" + host_b + " error=fake navigate failed"),
              std::string::npos);
}

TEST(RemoteWindow, CreationAndMaximizeFailuresCarryTheShellText) {
    ScopedHome home;
    {
        FakeWindowSystem windows;
        windows.fail("create");
        auto s = present_remote_window(windows, host_a, false);
        ASSERT_FALSE(s);
        // A failed create yields an error whose text is a fixed message followed by the shell's
        // own text.
        EXPECT_EQ(s.error().text(), "创建远程访问窗口失败: fake create failed");
    }
    {
        FakeWindowSystem windows;
        windows.fail("maximize");
        auto s = present_remote_window(windows, host_a, false);
        ASSERT_FALSE(s);
        // A failed maximize also fails the call, with its own fixed message before the shell text.
        EXPECT_EQ(s.error().text(), "最大化远程访问窗口失败: fake maximize failed");
        // The window created before the maximize failed is left in place.
        EXPECT_TRUE(windows.window("remote"));  // stays created
    }
}

TEST(RemoteWindow, NeedsAnActiveHostWithASession) {
    ScopedHome home;
    // A one-thread pool for a controller that has no connections at all.
    test::Pool pool(1);
    ViewerController controller(pool.executor());
    FakeWindowSystem windows;
    auto none = open_remote_window_for_active_host(controller, windows, true);
    ASSERT_FALSE(none);
    // With no active host, opening for the active host fails with a fixed text.
    EXPECT_EQ(none.error().text(), "尚未连接到任何主机");
    auto unknown = open_remote_window_for_host(controller, windows, host_a);
    ASSERT_FALSE(unknown);
    // A host the controller has no session for is refused with a different text.
    EXPECT_EQ(unknown.error().text(), "该主机当前没有活动连接");
    // Both refusals come before any window operation is tried.
    EXPECT_TRUE(windows.log().empty());
}

}  // namespace
}  // namespace zerny::session
