// A strict JSON reader for the store's own formats (configuration file, pairing payload).
//
// The JSON library on its own skips a byte-order mark, stops at a NUL byte as if the text ended
// there, and keeps only the last of duplicate keys; our formats must refuse all three. So the
// reader keeps every member it needs in document order, remembers where each value ended (for
// messages) and caps nesting, and the record readers below apply the rules: object or array form,
// unknown keys skipped, known keys at most once.
//
// A reader says what it needs with a Shape: members it does not know and elements past its last
// field are checked as JSON and dropped at once, and a long list can be handed over element by
// element, so a large document costs little more memory than its own bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
    std::vector<std::string> keys;    // the kept members' keys, in order, duplicates kept
    std::vector<Node> children;       // the kept elements of an array, or the values of `keys`
    std::size_t length = 0;           // an array's element count, dropped and handed-over ones included
    std::size_t end_offset = 0;       // bytes of the document read when this value was complete
};

class Document;

// What a reader needs of a value.
struct Shape {
    // A record: its fields in order, each with the shape of its value (null: a plain value, whose
    // containers are kept without content). Object form keeps the members with these keys; array
    // form keeps the elements at these positions.
    std::vector<std::pair<std::string_view, const Shape*>> fields;
    // A list: the shape of every element.
    const Shape* element = nullptr;
    // A list whose elements are handed to `take` as each one is complete, and then dropped.
    std::function<Status(const Document&, const Node&)> take;
};

// Whether messages may quote the document's values. A pairing code's values (its credential
// above all) are never quoted; a file's values are quoted capped and with control characters
// escaped.
enum class Echo { Capped, Never };

class Document {
public:
    // Exactly one JSON value, optionally surrounded by white space; no byte-order mark, no NUL; at
    // most 128 levels of nesting. The error is the reader's message with its position. `bytes`
    // must outlive the document (messages count lines in it). `shape` says what is kept; without
    // one only the root value is (a container of it without its content).
    static Result<Document> parse(std::string_view bytes, const Shape* shape = nullptr, Echo echo = Echo::Capped);

    const Node& root() const { return root_; }
    // " at line L column C" for a byte offset of this document.
    std::string position(std::size_t offset) const;
    // `message` followed by the position of `node`.
    Error error_at(const Node& node, const std::string& message) const;
    // How a value is described in a message ("string \"x\"", "integer `5`", "map", ...); without
    // its value when the document's values are not to be echoed ("string", "integer").
    std::string describe(const Node& node) const;

private:
    std::string_view bytes_;
    Echo echo_ = Echo::Capped;
    Node root_;
};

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
