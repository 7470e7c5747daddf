// The relay link and server over TLS (https relay URLs), with a certificate made for the test.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>

#include "asio_test_util.h"
#include "platform/p2p/relay/relay_client.h"
#include "relay_server.h"
#include "test_env.h"

namespace zerny {
namespace {

using namespace p2p;

// Copies the PEM text that gnutls allocated into a string and then frees that buffer, so each
// exported datum must pass through here exactly once.
std::string pem_text(gnutls_datum_t out) {
    std::string s(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in `dir`.
bool make_certificate(const std::filesystem::path& dir) {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_crt_init(&crt);
    // The key is ECDSA on the P-256 curve; if generation fails, ok is false and every later step
    // short-circuits.
    bool ok = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0;
    unsigned char serial[] = {1, 2, 3, 4};
    unsigned char ip[] = {127, 0, 0, 1};
    // Validity runs from a minute before now to an hour after, so a certificate made this second
    // is already valid when the server loads it.
    auto now = std::time(nullptr);
    // The certificate signs itself (issuer and subject are both crt) and is marked as a
    // certificate authority, so the client can take the same file as its trusted authority.
    ok = ok && gnutls_x509_crt_set_version(crt, 3) == 0 && gnutls_x509_crt_set_serial(crt, serial, sizeof serial) == 0 &&
         gnutls_x509_crt_set_activation_time(crt, now - 60) == 0 &&
         gnutls_x509_crt_set_expiration_time(crt, now + 3600) == 0 &&
         gnutls_x509_crt_set_dn(crt, "CN=zerny test relay", nullptr) == 0 &&
         gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_SET) == 0 &&
         gnutls_x509_crt_set_key(crt, key) == 0 && gnutls_x509_crt_set_basic_constraints(crt, 1, -1) == 0 &&
         gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN) == 0 &&
         gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0;
    // The buffers are zeroed so that unused ones hold nothing when an earlier export fails.
    gnutls_datum_t cert_pem{}, key_pem{};
    ok = ok && gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem) == 0 &&
         gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem) == 0;
    // Files are written only when every gnutls step succeeded; otherwise the test stops at the
    // ASSERT on the return value.
    if (ok) {
        std::ofstream(dir / "cert.pem") << pem_text(cert_pem);
        std::ofstream(dir / "key.pem") << pem_text(key_pem);
    }
    // Both objects are freed whether or not the steps succeeded.
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return ok;
}

TEST(RelayTlsTest, HttpsRelayForwardsAndChecksItsCertificate) {
    test::TempDir dir;
    ASSERT_TRUE(make_certificate(dir.path()));
    test::Pool io{1};
    relay_server::RelayServerConfig config;
    // Port 0 lets the system choose a free port, which is read back from local_endpoint to build
    // the https URL.
    config.bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    config.tls_cert_file = (dir.path() / "cert.pem").string();
    config.tls_key_file = (dir.path() / "key.pem").string();
    auto server = relay_server::RelayServer::start(io.executor(), config);
    ASSERT_TRUE(server.ok()) << server.error().text();
    RelayUrl url{"https://127.0.0.1:" + std::to_string((*server)->local_endpoint().port()) + "/"};

    RelayClientOptions trusted;
    // The self-signed certificate file serves as the extra authority, so the handshake can verify
    // the relay.
    trusted.extra_ca_file = (dir.path() / "cert.pem").string();
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    // Each client runs on its own strand, and every later call on a client goes through that
    // strand.
    auto a_ex = io.strand(), b_ex = io.strand();
    auto a = io.run(a_ex, RelayClient::connect(a_ex, url, a_key, trusted));
    auto b = io.run(b_ex, RelayClient::connect(b_ex, url, b_key, trusted));
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    test::Inbox<std::vector<std::uint8_t>> b_in;
    io.call(b_ex, [&] {
        (*b)->set_receiver([&](const NodeId&, std::span<const std::uint8_t> d) { b_in.push({d.begin(), d.end()}); });
    });
    // 1200 bytes of 0x42 are sent from a to b through the relay, addressed by b's public key.
    std::vector<std::uint8_t> datagram(1200, 0x42);
    io.call(a_ex, [&] { (*a)->send(b_key.public_key(), datagram); });
    EXPECT_EQ(b_in.pop(), datagram);

    // Without the test's authority the relay's certificate is not trusted.
    auto untrusted_ex = io.strand();
    // No options are given here, so the test's certificate is not an extra authority and the
    // handshake must fail.
    auto refused = io.run(untrusted_ex, RelayClient::connect(untrusted_ex, url, SecretKey::generate()));
    ASSERT_FALSE(refused.ok());
    // Only the prefix is checked; the text after it comes from the TLS layer.
    EXPECT_TRUE(refused.error().text().starts_with("relay " + url.url + ": TLS handshake failed: ")) << refused.error().text();

    // Each client is closed on its own strand before the server stops.
    io.call(a_ex, [&] { (*a)->close(); });
    io.call(b_ex, [&] { (*b)->close(); });
    (*server)->stop();
}

}  // namespace
}  // namespace zerny
