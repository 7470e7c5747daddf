#include "store/json_document.h"

#include <iterator>

#include <nlohmann/json.hpp>

namespace zerny::store::json {

namespace {

constexpr std::size_t kMaxDepth = 128;

// Walks the document for the JSON library and records how far it has read, so that each value can
// remember where it ended.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (reached_ && p_ > *reached_) *reached_ = p_;
        return *this;
    }
    CountingIterator operator++(int) { auto old = *this; ++*this; return old; }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** reached_ = nullptr;
};

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string library_message(const std::string& what) {
    if (!what.empty() && what[0] == '[') {
        auto end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

// Builds the tree of nodes from the library's events.
class TreeBuilder {
public:
    using json = nlohmann::json;

    TreeBuilder(Node& root, const char* begin, const char* const* reached)
        : root_(root), begin_(begin), reached_(reached) {}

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
        Node n; n.kind = Node::Kind::Float; n.text = s; return value(std::move(n));
    }
    bool string(json::string_t& s) { Node n; n.kind = Node::Kind::String; n.text = std::move(s); return value(std::move(n)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(json::string_t& k) { stack_.back()->keys.push_back(std::move(k)); return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = library_message(ex.what());
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::size_t offset() const { return static_cast<std::size_t>(*reached_ - begin_); }

private:
    Node* place(Node n) {
        n.end_offset = offset();
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        stack_.back()->children.push_back(std::move(n));
        return &stack_.back()->children.back();
    }
    bool value(Node n) { place(std::move(n)); return true; }
    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        Node n;
        n.kind = kind;
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        stack_.back()->end_offset = offset();
        stack_.pop_back();
        return true;
    }

    Node& root_;
    const char* begin_;
    const char* const* reached_;
    std::vector<Node*> stack_;
    std::optional<std::string> error_;
};

std::string unexpected_text(const Node& node) {
    switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::Negative: return "integer `" + std::to_string(node.negative_value) + "`";
    case Node::Kind::Float: return "floating point `" + node.text + "`";
    case Node::Kind::String: return "string \"" + node.text + "\"";
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return "value";
}

Error invalid_type(const Document& doc, const Node& node, std::string_view expected) {
    return doc.error_at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

} // namespace

std::string describe(const Node& node) { return unexpected_text(node); }

Result<Document> Document::parse(std::string_view bytes) {
    Document doc;
    doc.bytes_.assign(bytes);
    const char* begin = doc.bytes_.data();
    const char* end = begin + doc.bytes_.size();
    // The library would skip a byte-order mark silently; for us it makes the text invalid.
    if (doc.bytes_.size() >= 3 && doc.bytes_.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return Error("expected value" + doc.position(0));
    const char* reached = begin;
    TreeBuilder builder(doc.root_, begin, &reached);
    bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &reached), CountingIterator(end, nullptr), &builder,
                                        nlohmann::json::input_format_t::json, true, false);
    if (!ok) {
        std::string message = builder.error().value_or("invalid JSON");
        if (!builder.error() || message == "recursion limit exceeded") message += doc.position(builder.offset());
        return Error(message);
    }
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
        std::size_t count = node.children.size();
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
        return doc.error_at(node, "invalid value: " + describe(node) + ", expected " + std::string(type));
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
