// The tunnel's fixed bytes: the authentication frame and the health request.
#include <gtest/gtest.h>

#include "session/tunnel.h"

namespace zerny::session {
namespace {

// The frame is a type byte, a two-byte big-endian length, then the credential: 300 is 0x012C, so
// bytes 1 and 2 are 0x01 and 0x2C and the frame holds 3 + 300 = 303 bytes.
TEST(AuthFrame, LengthIsBigEndianAfterTheType) {
    std::string credential(300, 'k');
    auto frame = build_auth_frame(credential);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 303u);
    EXPECT_EQ((*frame)[0], 0x01);
    EXPECT_EQ((*frame)[1], 0x01);
    EXPECT_EQ((*frame)[2], 0x2C);
    EXPECT_EQ(std::string(frame->begin() + 3, frame->end()), credential);
}

// Two length bytes hold at most 65535, so that credential is built and one byte more is refused.
TEST(AuthFrame, CredentialLengthLimit) {
    EXPECT_TRUE(build_auth_frame(std::string(65535, 'k')));
    auto refused = build_auth_frame(std::string(65536, 'k'));
    ASSERT_FALSE(refused);
    // The refusal names no part of the credential.
    EXPECT_EQ(refused.error().text().find("kkkk"), std::string::npos);
}

// Only the sizes are checked here: both are fixed constants of the tunnel.
TEST(HealthRequest, IsTheFixed69Bytes) {
    EXPECT_EQ(kHealthRequest.size(), 69u);
    EXPECT_EQ(kTunnelAlpn.size(), 14u);
}

// Without the IPv4-only flag no binding is set; with it, one binding to any IPv4 address on port
// 0, where the system picks the port.
TEST(EndpointOptions, ProgramTransportValues) {
    auto normal = viewer_endpoint_options(false, SessionTiming{});
    EXPECT_EQ(normal.transport.keep_alive_interval, std::chrono::seconds(10));
    EXPECT_EQ(normal.transport.stream_receive_window, 262144u);
    EXPECT_EQ(normal.transport.connection_receive_window, 2097152u);
    EXPECT_TRUE(normal.bindings.empty());
    EXPECT_FALSE(normal.secret_key);
    EXPECT_TRUE(normal.accept_protocols.empty());
    auto v4 = viewer_endpoint_options(true, SessionTiming{});
    ASSERT_EQ(v4.bindings.size(), 1u);
    EXPECT_EQ(v4.bindings[0], asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
}

// add reports whether the address was new; a repeated relay is not stored twice, so two entries
// remain.
TEST(HostAddress, SetWithoutDuplicates) {
    HostAddress a;
    EXPECT_TRUE(a.add(p2p::RelayUrl{"https://r/"}));
    EXPECT_FALSE(a.add(p2p::RelayUrl{"https://r/"}));
    EXPECT_TRUE(a.add(asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 1)));
    EXPECT_EQ(a.addresses.size(), 2u);
}

} // namespace
} // namespace zerny::session
