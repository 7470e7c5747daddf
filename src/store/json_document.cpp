#include "store/json_document.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/outside_text.h"

namespace zerny::store::json {

namespace {

constexpr std::size_t kMaxDepth = 128;

// The library's message without its "[json.exception.parse_error.101] " tag and without the text it
// stopped at ("; last read: '...'"): that text is the document's own, possibly a credential.
std::string library_message(const std::string& what) {
    std::string message = what;
    if (!message.empty() && message[0] == '[') {
        auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    static constexpr std::string_view kEcho = "; last read: '";
    if (auto at = message.find(kEcho); at != std::string::npos) {
        // The echoed text may itself hold "'; expected ", so the library's own is the last one.
        auto close = message.rfind("'; expected ");
        if (close == std::string::npos || close < at + kEcho.size()) message.erase(at);
        else message.erase(at, close + 1 - at);
    }
    return message;
}

// Whether `text` is a number by JSON's grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

// Whether the JSON library would refuse `number` as too large for a double.
bool overflows_double(std::string_view number) {
    // Only an exponent or over 300 digits reach beyond 1.8e308; the rest need no conversion.
    if (number.find_first_of("eE") == std::string_view::npos && number.size() < 300) return false;
    static const locale_t c_numbers = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    std::string text(number);
    return std::isinf(::strtod_l(text.c_str(), nullptr, c_numbers));
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// How far the JSON library has read the document, shared by the iterator it reads through and the
// tree builder, so that each value can remember where it ended.
//
// It also keeps the library from converting a number too large for a double ("1e400"): such a number
// is still a number by JSON's grammar, but the library would refuse the whole document over it, also
// where the reader skips the value. So a number is looked at by the grammar when the library arrives
// at it outside a string, and an oversized one is read by the library as a zero of the same length;
// the tree builder puts the number's own text back where it keeps the value.
struct Reading {
    const char* begin;
    const char* end;
    const char* reached;  // the furthest byte read
    bool in_string = false;
    bool escaped = false;
    const char* oversized_begin = nullptr;  // the last oversized number found
    const char* oversized_end = nullptr;
    bool oversized_pending = false;         // ... not yet reported to the tree builder

    // The byte the library reads at `p`.
    char at(const char* p) const {
        if (p < oversized_begin || p >= oversized_end) return *p;
        return p == oversized_begin + 1 ? 'e' : '0';
    }
    // The library moves from `p` to the next byte.
    void step(const char* p) {
        const char c = *p;
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        }
        if (++p > reached) reached = p;
        if (p < end) arrive(p);
    }
    void arrive(const char* p) {
        if (in_string || p < oversized_end || (*p != '-' && !(*p >= '0' && *p <= '9'))) return;
        if (p > begin && is_number_char(p[-1])) return;  // inside a run already looked at
        const char* q = p;
        while (q < end && is_number_char(*q)) ++q;
        std::string_view token(p, static_cast<std::size_t>(q - p));
        if (!is_json_number(token) || !overflows_double(token)) return;
        oversized_begin = p;
        oversized_end = q;
        oversized_pending = true;
    }
};

// The document as the JSON library reads it (see Reading).
class ReadingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    ReadingIterator() = default;
    // The start of the document (with the reading) or its end (without).
    ReadingIterator(const char* p, Reading* reading) : p_(p), reading_(reading) {
        if (reading_ && p_ < reading_->end) reading_->arrive(p_);
    }
    char operator*() const { return reading_ ? reading_->at(p_) : *p_; }
    ReadingIterator& operator++() {
        if (reading_) reading_->step(p_);
        ++p_;
        return *this;
    }
    ReadingIterator operator++(int) { auto old = *this; ++*this; return old; }
    bool operator==(const ReadingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const ReadingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    Reading* reading_ = nullptr;
};

// Builds the tree of nodes from the library's events, keeping what the shape asks for.
class TreeBuilder {
public:
    using json = nlohmann::json;

    TreeBuilder(const Document& doc, Node& root, const Shape* shape, Reading& reading)
        : doc_(doc), root_(root), root_shape_(shape), reading_(reading) {}

    bool null() { return value(Node{}); }
    bool boolean(bool v) { Node n; n.kind = Node::Kind::Boolean; n.boolean = v; return value(std::move(n)); }
    bool number_integer(json::number_integer_t v) {
        // The library reports a signed integer only for numbers written with a minus sign.
        Node n; n.kind = Node::Kind::Negative; n.negative_value = v; return value(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n; n.kind = Node::Kind::Unsigned; n.unsigned_value = v; return value(std::move(n));
    }
    bool number_float(json::number_float_t, const json::string_t& s) {
        Node n; n.kind = Node::Kind::Float; n.text = s;
        // The library reports each number once it has read past it, before it reaches the next one.
        if (reading_.oversized_pending && reading_.oversized_end <= reading_.reached) {
            reading_.oversized_pending = false;
            n.text.assign(reading_.oversized_begin, reading_.oversized_end);
        }
        return value(std::move(n));
    }
    bool string(json::string_t& s) { Node n; n.kind = Node::Kind::String; n.text = std::move(s); return value(std::move(n)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(json::string_t& k) {
        Frame& top = stack_.back();
        top.keep_member = false;
        if (!top.node || !top.shape) return true;
        for (const auto& [key, shape] : top.shape->fields) {
            if (key != k) continue;
            top.keep_member = true;
            top.member_shape = shape;
            top.node->keys.push_back(std::move(k));
            break;
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = Error(library_message(ex.what()));
        return false;
    }

    const std::optional<Error>& error() const { return error_; }
    std::size_t offset() const { return static_cast<std::size_t>(reading_.reached - reading_.begin); }

private:
    // One open container: where its content goes (null while it is being dropped) and how it is read.
    struct Frame {
        Node* node;
        const Shape* shape;
        bool keep_member = false;            // object: the member whose key came last is kept
        const Shape* member_shape = nullptr; // ... and read with this shape
    };

    // Whether the value starting now is kept, and with which shape.
    bool kept(const Shape*& shape) {
        if (stack_.empty()) {
            shape = root_shape_;
            return true;
        }
        Frame& top = stack_.back();
        if (!top.node) return false;
        if (top.node->kind == Node::Kind::Object) {
            shape = top.member_shape;
            return top.keep_member;
        }
        std::size_t index = top.node->length++;
        if (!top.shape) return false;
        if (top.shape->element) {
            shape = top.shape->element;
            return true;
        }
        if (index < top.shape->fields.size()) {
            shape = top.shape->fields[index].second;
            return true;
        }
        return false;
    }

    Node* place(Node n) {
        n.end_offset = offset();
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        stack_.back().node->children.push_back(std::move(n));
        return &stack_.back().node->children.back();
    }

    // A complete element of a list that is handed over goes to its reader and is dropped.
    bool hand_over() {
        if (stack_.empty()) return true;
        Frame& parent = stack_.back();
        if (!parent.node || !parent.shape || !parent.shape->take || parent.node->kind != Node::Kind::Array) return true;
        Status taken = parent.shape->take(doc_, parent.node->children.back());
        parent.node->children.pop_back();
        if (!taken) {
            error_ = std::move(taken).error();
            return false;
        }
        return true;
    }

    bool value(Node n) {
        const Shape* shape = nullptr;
        if (!kept(shape)) return true;
        place(std::move(n));
        return hand_over();
    }

    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = Error("recursion limit exceeded" + doc_.position(offset()));
            return false;
        }
        const Shape* shape = nullptr;
        if (!kept(shape)) {
            stack_.push_back(Frame{nullptr, nullptr});
            return true;
        }
        Node n;
        n.kind = kind;
        stack_.push_back(Frame{place(std::move(n)), shape});
        return true;
    }

    bool close() {
        Node* node = stack_.back().node;
        stack_.pop_back();
        if (!node) return true;
        node->end_offset = offset();
        return hand_over();
    }

    const Document& doc_;
    Node& root_;
    const Shape* root_shape_;
    Reading& reading_;
    std::vector<Frame> stack_;
    std::optional<Error> error_;
};

Error invalid_type(const Document& doc, const Node& node, std::string_view expected) {
    return doc.error_at(node, "invalid type: " + doc.describe(node) + ", expected " + std::string(expected));
}

} // namespace

std::string Document::describe(const Node& node) const {
    const bool echo = echo_ == Echo::Capped;
    switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean:
        if (!echo) return "boolean";
        return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return echo ? "integer `" + std::to_string(node.unsigned_value) + "`" : "integer";
    case Node::Kind::Negative: return echo ? "integer `" + std::to_string(node.negative_value) + "`" : "integer";
    case Node::Kind::Float: return echo ? "floating point `" + outside_text(node.text) + "`" : "floating point";
    case Node::Kind::String: return echo ? "string \"" + outside_text(node.text) + "\"" : "string";
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return "value";
}

Result<Document> Document::parse(std::string_view bytes, const Shape* shape, Echo echo) {
    Document doc;
    doc.bytes_ = bytes;
    doc.echo_ = echo;
    // The library would skip a byte-order mark silently; for us it makes the text invalid.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return Error("expected value" + doc.position(0));
    Reading reading{bytes.data(), bytes.data() + bytes.size(), bytes.data()};
    TreeBuilder builder(doc, doc.root_, shape, reading);
    bool ok = nlohmann::json::sax_parse(ReadingIterator(reading.begin, &reading), ReadingIterator(reading.end, nullptr),
                                        &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return builder.error().value_or(Error("invalid JSON" + doc.position(builder.offset())));
    // The library takes a NUL byte for the end of the text; whatever follows it is still ours to
    // refuse. Inside the value a NUL already fails, so one found now lies after the value.
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) return Error("trailing characters" + doc.position(nul));
    return doc;
}

std::string Document::position(std::size_t offset) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < bytes_.size(); ++i) {
        if (bytes_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Document::error_at(const Node& node, const std::string& message) const {
    return Error(message + position(node.end_offset));
}

Status read_record(const Document& doc, const Node& node, std::string_view record, std::span<const Field> fields,
                   std::size_t min_elements) {
    if (node.kind == Node::Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t i = 0; i < node.keys.size(); ++i) {
            std::size_t f = 0;
            while (f < fields.size() && fields[f].key != node.keys[i]) ++f;
            if (f == fields.size()) continue;  // not ours: skipped whatever it holds
            if (seen[f]) return doc.error_at(node.children[i], "duplicate field `" + std::string(fields[f].key) + "`");
            seen[f] = true;
            if (auto st = fields[f].read(node.children[i]); !st) return st;
        }
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].required && !seen[f])
                return doc.error_at(node, "missing field `" + std::string(fields[f].key) + "`");
        return {};
    }
    if (node.kind == Node::Kind::Array) {
        std::size_t count = node.length;
        if (count < min_elements || count > fields.size())
            return doc.error_at(node, "invalid length " + std::to_string(count) + ", expected " + std::string(record) +
                                          " with " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < count; ++i)
            if (auto st = fields[i].read(node.children[i]); !st) return st;
        return {};
    }
    return invalid_type(doc, node, record);
}

Result<std::string> read_string(const Document& doc, const Node& node) {
    if (node.kind != Node::Kind::String) return invalid_type(doc, node, "a string");
    return node.text;
}

Result<std::optional<std::string>> read_optional_string(const Document& doc, const Node& node) {
    if (node.kind == Node::Kind::Null) return std::optional<std::string>();
    if (node.kind != Node::Kind::String) return invalid_type(doc, node, "a string");
    return std::optional<std::string>(node.text);
}

Result<bool> read_bool(const Document& doc, const Node& node) {
    if (node.kind != Node::Kind::Boolean) return invalid_type(doc, node, "a boolean");
    return node.boolean;
}

Result<std::uint64_t> read_unsigned(const Document& doc, const Node& node, std::uint64_t max, std::string_view type) {
    if (node.kind == Node::Kind::Negative || (node.kind == Node::Kind::Unsigned && node.unsigned_value > max))
        return doc.error_at(node, "invalid value: " + doc.describe(node) + ", expected " + std::string(type));
    if (node.kind != Node::Kind::Unsigned) return invalid_type(doc, node, type);
    return node.unsigned_value;
}

Result<std::vector<std::string>> read_string_list(const Document& doc, const Node& node) {
    if (node.kind != Node::Kind::Array) return invalid_type(doc, node, "a sequence");
    std::vector<std::string> out;
    out.reserve(node.children.size());
    for (const auto& child : node.children) {
        auto s = read_string(doc, child);
        if (!s) return std::move(s).error();
        out.push_back(std::move(*s));
    }
    return out;
}

} // namespace zerny::store::json
