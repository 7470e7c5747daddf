/*
 * Converts between a PairingPayload, its JSON text and the pairing code that carries that text.
 * make_pairing_code writes the JSON and puts the prefix before its Base64url encoding.
 * parse_pairing_code runs the reverse path: it trims the code, checks the prefix, decodes the rest
 * and hands the bytes to pairing_payload_from_json, wrapping each stage's error in its own
 * message. parse_host_node_id is a separate later step that turns the payload's n into a key.
 */
#include "store/pairing_code.h"

#include "common/base64url.h"
#include "common/utf8.h"
#include "store/json_document.h"
#include "store/json_text.h"

namespace zerny::store {

Result<PairingPayload> pairing_payload_from_json(std::string_view text) {
    // The parser gets these shapes: kPayload names the keys n, r and t and gives r the shape
    // kList, whose elements take the plain shape kPlain.
    static const json::Shape kPlain;
    static const json::Shape kList{{}, &kPlain, {}};
    static const json::Shape kPayload{{{"n", nullptr}, {"r", &kList}, {"t", nullptr}}, nullptr, {}};
    // Messages name what is wrong, never what the code holds: its credential must not reach a log.
    auto doc = json::Document::parse(text, &kPayload, json::Echo::Never);
    if (!doc) return std::move(doc).error();
    PairingPayload payload;
    // Each field's lambda writes straight into payload; n and r are marked required and t is not,
    // so an absent t leaves the empty string.
    const json::Field fields[] = {
        {"n", true, [&](const json::Node& v) -> Status {
             auto s = json::read_string(*doc, v);
             if (!s) return std::move(s).error();
             payload.n = std::move(*s);
             return {};
         }},
        {"r", true, [&](const json::Node& v) -> Status {
             auto list = json::read_string_list(*doc, v);
             if (!list) return std::move(list).error();
             payload.r = std::move(*list);
             return {};
         }},
        {"t", false, [&](const json::Node& v) -> Status {
             auto s = json::read_string(*doc, v);
             if (!s) return std::move(s).error();
             payload.t = std::move(*s);
             return {};
         }},
    };
    if (auto st = json::read_record(*doc, doc->root(), "struct PairingPayload", fields, 2); !st) return std::move(st).error();
    return payload;
}

std::string pairing_payload_to_json(const PairingPayload& payload) {
    nlohmann::ordered_json j;
    // ordered_json keeps insertion order, so the text always reads n, r, t; t is written even when
    // empty, and reading it back gives an equal payload.
    j["n"] = payload.n;
    j["r"] = payload.r;
    j["t"] = payload.t;
    return to_compact_json(j);
}

std::string make_pairing_code(const PairingPayload& payload) {
    std::string json = pairing_payload_to_json(payload);
    return std::string(kPairingCodePrefix) +
           base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

Result<PairingPayload> parse_pairing_code(std::string_view code) {
    std::string_view trimmed = utf8::trim_white_space(code);
    if (trimmed.size() < kPairingCodePrefix.size() || trimmed.substr(0, kPairingCodePrefix.size()) != kPairingCodePrefix)
        return Error("配对码格式错误(应以 ZR1. 开头)");
    auto bytes = base64url_decode(trimmed.substr(kPairingCodePrefix.size()));
    if (!bytes) return std::move(bytes).error().context("配对码编码无效");
    auto payload = pairing_payload_from_json({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
    if (!payload) return std::move(payload).error().context("配对码内容无效");
    return payload;
}

Result<NodeKey> parse_host_node_id(std::string_view text) {
    // Sixty-four hex digits make the 32-byte key; the length is checked first so that a wrong
    // length gets its own message.
    if (text.size() != 64) return Error("配对码设备标识长度错误");
    auto key = node_key_from_hex(text);
    if (!key) return Error("invalid digit found in string");
    return *key;
}

} // namespace zerny::store
