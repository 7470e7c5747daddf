/*
 * Checks the viewer preferences view that load_viewer_preferences builds from the stored
 * configuration: its defaults, its JSON form and how update_viewer_preferences changes it. Each
 * test runs under a scoped home, so the configuration file starts absent. Updates are checked both
 * through the returned view and by reloading the stored configuration and comparing the file's
 * text.
 */
#include "store/preferences.h"

#include <gtest/gtest.h>

#include "store/json_text.h"
#include "store/recent_connections.h"
#include "store_test_util.h"
#include "test_env.h"

using namespace zerny;
using namespace zerny::store;

// With no file present, the view holds port 8088, ipv4Only off and no recent connections, and it
// points at viewer-config.json under the home's config folder. The JSON keys come in this fixed
// order.
TEST(ViewerPreferences, DefaultsWithoutAFile) {
    test::ScopedHome home;
    auto view = load_viewer_preferences();
    EXPECT_EQ(view.default_port, 8088);
    EXPECT_FALSE(view.ipv4_only);
    EXPECT_TRUE(view.recent_connections.empty());
    EXPECT_EQ(view.config_path, (home.root() / "config" / "Zerny Viewer" / "viewer-config.json").string());
    EXPECT_EQ(viewer_preferences_to_json(view),
              R"({"defaultPort":8088,"ipv4Only":false,"recentConnections":[],"configPath":")" + view.config_path + R"("})");
}

// auto_open_remote is saved but never appears in the JSON, which holds only the view's keys.
// quickConnectAvailable is true only for a record with a protected code. A missing transport kind
// is written as null. Quotes are escaped, and non-ASCII text is kept as it is.
TEST(ViewerPreferences, JsonHoldsExactlyTheViewKeys) {
    test::ScopedHome home;
    StoredConfig config;
    config.port = 9000;
    config.auto_open_remote = false;
    config.ipv4_only = true;
    // Record fields in order: host id, display name, last connected time, last port, transport
    // kind, protected code.
    config.recent_connections = {{"h1", "显微镜 \"1\"", 1700000000, 8088, "P2P 直连", "c29tZQ"},
                                 {"h2", "h2", 0, 65535, std::nullopt, std::nullopt}};
    ASSERT_TRUE(save_stored_config(config).ok());
    auto view = load_viewer_preferences();
    ASSERT_EQ(view.recent_connections.size(), 2u);
    EXPECT_TRUE(view.recent_connections[0].quick_connect_available);
    EXPECT_FALSE(view.recent_connections[1].quick_connect_available);
    EXPECT_EQ(viewer_preferences_to_json(view),
              R"({"defaultPort":9000,"ipv4Only":true,"recentConnections":[)"
              R"({"hostNodeId":"h1","displayName":"显微镜 \"1\"","lastConnectedAt":1700000000,"lastPort":8088,"lastTransportKind":"P2P 直连","quickConnectAvailable":true},)"
              R"({"hostNodeId":"h2","displayName":"h2","lastConnectedAt":0,"lastPort":65535,"lastTransportKind":null,"quickConnectAvailable":false}],)"
              R"("configPath":")" + view.config_path + R"("})");
}

TEST(ViewerPreferences, Update) {
    struct Case {
        std::string name;
        std::optional<std::uint16_t> port;
        std::optional<bool> auto_open, ipv4;
        bool accepted;
        std::uint16_t stored_port;
        bool stored_auto_open, stored_ipv4;
    };
    // The stored state before each call: port 9000, autoOpenRemote true, ipv4Only false.
    const Case cases[] = {
        {"port 1023 refused, flags with it too", 1023, false, true, false, 9000, true, false},
        {"port 0 refused", 0, std::nullopt, std::nullopt, false, 9000, true, false},
        {"port 1024", 1024, std::nullopt, std::nullopt, true, 1024, true, false},
        {"port 65535", 65535, std::nullopt, std::nullopt, true, 65535, true, false},
        {"only ipv4Only", std::nullopt, std::nullopt, true, true, 9000, true, true},
        {"only autoOpenRemote", std::nullopt, false, std::nullopt, true, 9000, false, false},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, true, 9000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        StoredConfig before;
        before.port = 9000;
        // text_before records what saving this state writes. The file is then written again from
        // scratch, so a refused update can be compared with it exactly.
        ASSERT_TRUE(save_stored_config(before).ok());
        auto text_before = test::read_file(test::config_file());
        std::filesystem::remove(test::config_file());
        ASSERT_TRUE(save_stored_config(before).ok());

        auto view = update_viewer_preferences(c.port, c.auto_open, c.ipv4);
        auto after = load_stored_config();
        EXPECT_EQ(after.port, c.stored_port);
        EXPECT_EQ(after.auto_open_remote, c.stored_auto_open);
        EXPECT_EQ(after.ipv4_only, c.stored_ipv4);
        if (!c.accepted) {
            ASSERT_FALSE(view.ok());
            EXPECT_EQ(view.error().text(), "默认端口必须在 1024~65535 之间");
            EXPECT_EQ(test::read_file(test::config_file()), text_before);
        } else {
            ASSERT_TRUE(view.ok()) << view.error().text();
            // The returned view must match a fresh load, which shows that the update was saved
            // before the view was built.
            EXPECT_EQ(*view, load_viewer_preferences());
            EXPECT_EQ(view->default_port, c.stored_port);
            EXPECT_EQ(view->ipv4_only, c.stored_ipv4);
        }
    }
}

// An update that changes nothing still saves, so the file appears holding the defaults.
TEST(ViewerPreferences, UpdateWithNothingStillWritesTheFile) {
    test::ScopedHome home;
    auto view = update_viewer_preferences(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(view.ok());
    EXPECT_TRUE(std::filesystem::exists(test::config_file()));
    EXPECT_EQ(view->default_port, 8088);
}

