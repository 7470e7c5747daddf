// A strict JSON reader for the store's own formats (configuration file, pairing payload).
//
// The JSON library on its own skips a byte-order mark and keeps only the last of duplicate keys;
// our files must refuse the first and detect the second. So the reader keeps every member in
// document order, remembers where each value ended (for messages) and caps nesting, and the record
// readers below apply the rules: object or array form, unknown keys skipped, known keys at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zerny::store::json {

struct Node {
    enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    std::string text;                 // a string's value, or a float's text as written
    std::vector<std::string> keys;    // an object's keys, in order, duplicates kept
    std::vector<Node> children;       // an array's elements, or the values of an object's keys
    std::size_t end_offset = 0;       // bytes of the document read when this value was complete
};

class Document {
public:
    // Exactly one JSON value, optionally surrounded by white space; no byte-order mark; at most 128
    // levels of nesting. The error is the reader's message with its position.
    static Result<Document> parse(std::string_view bytes);

    const Node& root() const { return root_; }
    // " at line L column C" for a byte offset of this document.
    std::string position(std::size_t offset) const;
    // `message` followed by the position of `node`.
    Error error_at(const Node& node, const std::string& message) const;

private:
    std::string bytes_;
    Node root_;
};

// How a value is described in a message ("string \"x\"", "integer `5`", "map", ...).
std::string describe(const Node& node);

// One field of a record: its key, whether it must be present (object form) and how its value is read.
struct Field {
    std::string_view key;
    bool required;
    std::function<Status(const Node&)> read;
};

// Reads a record given as an object (keys matched exactly, unknown keys skipped, a known key twice is
// an error, a required key missing is an error) or as an array of its fields in order, holding from
// `min_elements` to all of them. `record` names it in messages, e.g. "struct PairingPayload".
Status read_record(const Document& doc, const Node& node, std::string_view record, std::span<const Field> fields,
                   std::size_t min_elements);

// Value readers with the record readers' messages.
Result<std::string> read_string(const Document& doc, const Node& node);
Result<std::optional<std::string>> read_optional_string(const Document& doc, const Node& node);
Result<bool> read_bool(const Document& doc, const Node& node);
Result<std::uint64_t> read_unsigned(const Document& doc, const Node& node, std::uint64_t max, std::string_view type);
Result<std::vector<std::string>> read_string_list(const Document& doc, const Node& node);

} // namespace zerny::store::json
