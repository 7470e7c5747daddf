#include "session/request_framing.h"

#include <algorithm>

#include "common/text.h"
#include "session/http_syntax.h"

namespace zerny::session {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint64_t> parse_length(std::string_view text) { return parse_decimal(text, 18); }

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (equals_ignoring_case(trim_blanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// How the message after a head is framed.
struct BodyFraming {
    enum class Kind { none, length, chunked, upgrade } kind = Kind::none;
    std::uint64_t length = 0;
};

std::optional<BodyFraming> body_framing(const RequestHead& head) {
    int lengths = 0, codings = 0;
    bool upgrade = false, connection_upgrade = false;
    BodyFraming out;
    for (const auto& f : head.fields) {
        if (equals_ignoring_case(f.name, "content-length")) {
            ++lengths;
            auto n = parse_length(f.value);
            if (!n) return std::nullopt;
            out.length = *n;
        } else if (equals_ignoring_case(f.name, "transfer-encoding")) {
            ++codings;
            if (!equals_ignoring_case(f.value, "chunked")) return std::nullopt;
        } else if (equals_ignoring_case(f.name, "upgrade")) {
            upgrade = upgrade || !f.value.empty();
        } else if (equals_ignoring_case(f.name, "connection")) {
            connection_upgrade = connection_upgrade || has_token(f.value, "upgrade");
        }
    }
    // Two lengths, or a length beside chunks, are read differently by different servers.
    if (lengths > 1 || codings > 1 || (lengths && codings)) return std::nullopt;
    if (codings && head.version == "HTTP/1.0") return std::nullopt;
    if (upgrade && connection_upgrade) {
        // A browser's upgrade (a WebSocket handshake) has no body; after one the protocol changes.
        if (codings || out.length > 0) return std::nullopt;
        out.kind = BodyFraming::Kind::upgrade;
    } else if (codings) {
        out.kind = BodyFraming::Kind::chunked;
    } else if (out.length > 0) {
        out.kind = BodyFraming::Kind::length;
    }
    return out;
}

} // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
    if (!head.ends_with("\r\n\r\n")) return std::nullopt;
    // Every CR starts a CRLF and every LF ends one: a bare one is a line end to some servers only.
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return std::nullopt;
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return std::nullopt;
    }
    std::string_view rest = head.substr(0, head.size() - 2);  // each line with its CRLF
    auto take_line = [&rest] {
        auto eol = rest.find("\r\n");
        auto line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        return line;
    };

    RequestHead out;
    std::string_view line = take_line();
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    out.method = line.substr(0, sp1);
    auto after = line.substr(sp1 + 1);
    auto sp2 = after.find(' ');
    if (sp2 == std::string_view::npos) return std::nullopt;
    out.target = after.substr(0, sp2);
    out.version = after.substr(sp2 + 1);
    if (!is_token(out.method)) return std::nullopt;
    if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return std::nullopt;
    if (out.target.empty() || !std::all_of(out.target.begin(), out.target.end(),
                                           [](char c) { return c > 0x20 && c < 0x7f; }))
        return std::nullopt;
    // Browsers send a path to a server; a full address or an authority (CONNECT) would let the
    // target name another host than the checked Host header does.
    if (out.target.front() != '/' && !(out.target == "*" && out.method == "OPTIONS")) return std::nullopt;

    while (!rest.empty()) {
        auto field = parse_header_field(take_line());
        if (!field) return std::nullopt;
        out.fields.push_back(*field);
    }
    return out;
}

void RequestFraming::release_head() {
    std::string().swap(head_);  // gives the memory back, not only the bytes
    parsed_ = RequestHead{};
    head_ready_ = false;
    scanned_ = 0;
}

RequestFraming::Step RequestFraming::next(std::string_view input) {
    if (head_ready_) release_head();
    switch (state_) {
    case State::head:
        return take_head(input);
    case State::body: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::head;
        return {Kind::forward, n};
    }
    case State::raw:
        return {Kind::forward, input.size()};
    case State::failed:
        return {Kind::refused, 0};
    case State::chunked: {
        auto step = chunks_.next(input);
        if (step.result == ChunkedBody::Result::bad) {
            state_ = State::failed;
            return {Kind::refused, 0};
        }
        if (step.result == ChunkedBody::Result::done) state_ = State::head;  // the next byte starts a new head
        return {Kind::forward, step.taken};
    }
    }
    return {Kind::refused, 0};
}

RequestFraming::Step RequestFraming::take_head(std::string_view input) {
    const std::size_t before = head_.size();
    head_.append(input.substr(0, std::min(input.size(), head_limit_ - before)));
    // The blank line may straddle two pieces: search again from just before the new bytes.
    auto end = std::string_view(head_).find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    // What follows the blank line is the body or the next request: it is no part of this head,
    // and a body's bytes are counted, never looked at.
    if (end != std::string_view::npos) head_.resize(end + 4);
    // A bare CR or LF is refused as soon as it comes rather than when the head ends: to some
    // servers it already ends a line, or the head. Every byte up to the first blank line is
    // looked at, so a bare line end that another server could take for an earlier end is among them.
    for (std::size_t i = before; i < head_.size(); ++i) {
        if ((head_[i] == '\n' && (i == 0 || head_[i - 1] != '\r')) ||
            (head_[i] == '\r' && i + 1 < head_.size() && head_[i + 1] != '\n') ||
            (i > 0 && head_[i - 1] == '\r' && head_[i] != '\n')) {
            state_ = State::failed;
            return {Kind::refused, 0};
        }
    }
    if (end == std::string_view::npos) {
        scanned_ = head_.size();
        if (head_.size() == head_limit_) {
            state_ = State::failed;
            return {Kind::refused, 0};
        }
        return {Kind::more, input.size()};
    }
    const std::size_t taken = head_.size() - before;
    auto parsed = parse_request_head(head_);
    auto framing = parsed ? body_framing(*parsed) : std::nullopt;
    if (!framing) {
        state_ = State::failed;
        return {Kind::refused, 0};
    }
    parsed_ = std::move(*parsed);
    head_ready_ = true;
    switch (framing->kind) {
    case BodyFraming::Kind::none: state_ = State::head; break;
    case BodyFraming::Kind::length:
        state_ = State::body;
        remaining_ = framing->length;
        break;
    case BodyFraming::Kind::chunked:
        state_ = State::chunked;
        chunks_.start();
        break;
    case BodyFraming::Kind::upgrade: state_ = State::raw; break;
    }
    return {Kind::head, taken};
}

} // namespace zerny::session
