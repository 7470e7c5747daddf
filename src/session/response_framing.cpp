/*
 * Follows HTTP/1.x reply framing on the bytes a host sends back and rewrites each final reply head
 * so that the program's page may frame it. ResponseFraming::next dispatches on its state. In head
 * it gathers bytes in kept_ up to the blank line, parses them with parse_response_head and has
 * rewrite_response_head build the head that goes out. It then picks body, chunked, raw or head
 * again from the status, the expected request and the length fields. Each final reply takes the
 * front of expected_, so expect() must be called in request order, and whatever cannot be framed
 * ends in raw, where bytes are only forwarded.
 */
#include "session/response_framing.h"

#include <algorithm>

#include "common/text.h"
#include "session/http_syntax.h"

namespace zerny::session {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Calls `each` with every element of a comma-separated list, trimmed.
template <class F>
void for_each_listed(std::string_view list, F each) {
    // An empty list, or one ending in a comma, still yields one empty element: "a," calls each
    // with "a" and then with "".
    for (;;) {
        auto comma = list.find(',');
        each(trim_blanks(list.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// The directive's name and its sources, for one directive of a policy as it was sent.
struct Directive {
    std::string_view name;
    std::string_view sources;
};

// The name runs to the first space or tab. With none, as in "frame-ancestors" alone, the whole
// text is the name and sources is empty.
Directive split_directive(std::string_view text) {
    text = trim_blanks(text);
    auto blank = std::find_if(text.begin(), text.end(), is_blank);
    auto name_size = static_cast<std::size_t>(blank - text.begin());
    return {text.substr(0, name_size), trim_blanks(text.substr(name_size))};
}

// Compares each blank-separated token with wanted, ignoring case, so 'NONE' matches 'none'. An
// empty list has no source.
bool has_source(std::string_view sources, std::string_view wanted) {
    while (!sources.empty()) {
        auto blank = std::find_if(sources.begin(), sources.end(), is_blank);
        auto size = static_cast<std::size_t>(blank - sources.begin());
        if (equals_ignoring_case(sources.substr(0, size), wanted)) return true;
        sources = trim_blanks(sources.substr(size));
    }
    return false;
}

// A CSP value (one policy or several, comma-separated) with `program_origin` added to each
// frame-ancestors directive; every other byte as it was. Nothing when it has no such directive.
std::optional<std::string> with_program_ancestor(std::string_view value, std::string_view program_origin) {
    std::string out;
    bool found = false;
    std::size_t start = 0;
    // The loop runs one past the end so that the text after the last ';' or ',' is handled as a
    // piece too. Either separator ends a directive, and a comma also ends a policy.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != ';' && value[i] != ',') continue;
        auto piece = value.substr(start, i - start);
        auto directive = split_directive(piece);
        if (equals_ignoring_case(directive.name, "frame-ancestors")) {
            found = true;
            auto trimmed = trim_blanks(piece);
            // lead counts the blanks before the directive. They and the blanks after it are copied
            // back, so only the directive itself changes.
            auto lead = static_cast<std::size_t>(trimmed.data() - piece.data());
            out.append(piece.substr(0, lead));
            // With origin O, "frame-ancestors 'none'" or a bare "frame-ancestors" gives
            // "frame-ancestors O", dropping any other sources. "frame-ancestors 'self'" gives
            // "frame-ancestors 'self' O". A directive that already lists O stays as it was.
            if (directive.sources.empty() || has_source(directive.sources, "'none'"))
                out.append(directive.name).append(" ").append(program_origin);
            else if (has_source(directive.sources, program_origin))
                out.append(trimmed);
            else
                out.append(trimmed).append(" ").append(program_origin);
            out.append(piece.substr(lead + trimmed.size()));
        } else {
            out.append(piece);
        }
        if (i < value.size()) out.push_back(value[i]);
        start = i + 1;
    }
    // found is set even when O was already listed, so such a policy still returns a value, equal
    // to its input.
    if (!found) return std::nullopt;
    return out;
}

enum class FrameOptions { none, sameorigin, deny };

// DENY anywhere wins, SAMEORIGIN counts only while nothing else was seen, and other values are
// ignored. "SAMEORIGIN, DENY" gives deny, and a field holding only an unknown value gives none.
FrameOptions frame_options(const ResponseHead& parsed) {
    FrameOptions seen = FrameOptions::none;
    for (const auto& f : parsed.fields) {
        if (!equals_ignoring_case(f.name, "x-frame-options")) continue;
        for_each_listed(f.value, [&](std::string_view v) {
            if (equals_ignoring_case(v, "deny")) seen = FrameOptions::deny;
            else if (equals_ignoring_case(v, "sameorigin") && seen == FrameOptions::none) seen = FrameOptions::sameorigin;
        });
    }
    // Two that differ are a conflict a browser resolves by refusing: as DENY.
    return seen;
}

bool is_cors_field(std::string_view name) {
    return equals_ignoring_case(name, "access-control-allow-origin") ||
           equals_ignoring_case(name, "access-control-allow-credentials") ||
           equals_ignoring_case(name, "access-control-expose-headers");
}

} // namespace

// The returned version views into head, so head must outlive the result. Every CR must be followed
// by LF and every LF preceded by CR before any line is split.
std::optional<ResponseHead> parse_response_head(std::string_view head) {
    if (!head.ends_with("\r\n\r\n")) return std::nullopt;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return std::nullopt;
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return std::nullopt;
    }
    // Dropping the final CRLF keeps the blank line from being read as a field. Every line left
    // still ends in CRLF, so take_line always finds one.
    std::string_view rest = head.substr(0, head.size() - 2);
    auto take_line = [&rest] {
        auto eol = rest.find("\r\n");
        auto line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        return line;
    };
    ResponseHead out;
    std::string_view line = take_line();
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    out.version = line.substr(0, sp);
    if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return std::nullopt;
    auto status = line.substr(sp + 1);
    // After the three digits comes either nothing or a space and the reason: "200" and "200 OK"
    // pass, while "2000" and "20" do not.
    if (status.size() < 3 || (status.size() > 3 && status[3] != ' ')) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (status[i] < '0' || status[i] > '9') return std::nullopt;
        out.status = out.status * 10 + (status[i] - '0');
    }
    if (out.status < 100) return std::nullopt;
    if (!is_value(status)) return std::nullopt;
    // Every line after the status line must parse as one header field, and one bad line refuses
    // the whole head. So fields match the head's lines one to one, in order.
    while (!rest.empty()) {
        auto field = parse_header_field(take_line());
        if (!field) return std::nullopt;
        out.fields.push_back(*field);
    }
    return out;
}

// Walks head's lines in step with parsed.fields, so parsed must come from parse_response_head of
// this same head: one field per line, in order, each value viewing into its line.
std::string rewrite_response_head(std::string_view head, const ResponseHead& parsed, std::string_view program_origin,
                                  std::string_view cors_origin) {
    // Set when any enforced policy field has a frame-ancestors directive. Every X-Frame-Options
    // field is then dropped rather than turned into a policy.
    bool policy_ancestors = false;
    for (const auto& f : parsed.fields)
        if (equals_ignoring_case(f.name, "content-security-policy") && with_program_ancestor(f.value, program_origin))
            policy_ancestors = true;
    // A policy's frame-ancestors is what browsers follow where both are sent.
    const FrameOptions options = policy_ancestors ? FrameOptions::none : frame_options(parsed);
    bool changed = false;
    bool options_replaced = false;

    std::string out;
    out.reserve(head.size() + 256);
    // The status line is copied as it came. The loop copies or rewrites the field lines, and the
    // closing blank line is added at the end.
    std::size_t pos = head.find("\r\n") + 2;
    out.append(head.substr(0, pos));
    std::vector<std::string_view> exposed;
    for (const auto& f : parsed.fields) {
        const std::size_t end = head.find("\r\n", pos) + 2;
        const std::string_view line = head.substr(pos, end - pos);
        pos = end;
        // With DENY or SAMEORIGIN and no policy ancestors, the first X-Frame-Options field becomes
        // one policy line: DENY gives "frame-ancestors O" and SAMEORIGIN gives "frame-ancestors
        // 'self' O". Later such fields are dropped, and a field with only unknown values stays as
        // it came.
        if (equals_ignoring_case(f.name, "x-frame-options") && (policy_ancestors || options != FrameOptions::none)) {
            changed = true;
            if (!policy_ancestors && !options_replaced) {
                out.append("Content-Security-Policy: frame-ancestors ");
                if (options == FrameOptions::sameorigin) out.append("'self' ");
                out.append(program_origin).append("\r\n");
                options_replaced = true;
            }
            continue;
        }
        if (equals_ignoring_case(f.name, "content-security-policy")) {
            if (auto value = with_program_ancestor(f.value, program_origin)) {
                changed = true;
                // at is where the value starts in its line, so the name, the colon and the blanks
                // around the value are kept and only the value is replaced.
                const auto at = static_cast<std::size_t>(f.value.data() - line.data());
                out.append(line.substr(0, at)).append(*value).append(line.substr(at + f.value.size()));
                continue;
            }
        }
        if (!cors_origin.empty() && is_cors_field(f.name)) {
            changed = true;
            continue;
        }
        // Every kept field name except the cookie ones is listed once, ignoring case. Fields
        // rewritten or dropped above took continue and are not listed.
        if (!cors_origin.empty() && !equals_ignoring_case(f.name, "set-cookie") &&
            !equals_ignoring_case(f.name, "set-cookie2") &&
            std::none_of(exposed.begin(), exposed.end(), [&](std::string_view n) { return equals_ignoring_case(n, f.name); }))
            exposed.push_back(f.name);
        out.append(line);
    }
    // With a CORS origin the head always counts as changed. Kept fields Content-Type and ETag give
    // "Access-Control-Expose-Headers: Content-Type, ETag".
    if (!cors_origin.empty()) {
        changed = true;
        out.append("Access-Control-Allow-Origin: ").append(cors_origin).append("\r\n");
        out.append("Access-Control-Allow-Credentials: true\r\n");
        if (!exposed.empty()) {
            out.append("Access-Control-Expose-Headers: ");
            for (std::size_t i = 0; i < exposed.size(); ++i) out.append(i ? ", " : "").append(exposed[i]);
            out.append("\r\n");
        }
        out.append("Vary: Origin\r\n");
    }
    // An unchanged head goes back byte for byte with its own blank line. A changed one gets its
    // blank line here.
    if (!changed) return std::string(head);
    out.append("\r\n");
    return out;
}

// The kept bytes become head(), so the caller sends them unchanged. From here on, state raw
// forwards everything.
ResponseFraming::Step ResponseFraming::give_up(std::size_t taken) {
    state_ = State::raw;
    out_ = std::move(kept_);
    std::string().swap(kept_);
    scanned_ = 0;
    return {Kind::head, taken};
}

ResponseFraming::Step ResponseFraming::next(std::string_view input) {
    switch (state_) {
    case State::head:
        return take_head(input);
    case State::body: {
        // remaining_ is 64-bit, so the minimum is taken before narrowing to size_t. Once the
        // counted body is done, the next byte starts a head.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::head;
        return {Kind::forward, n};
    }
    case State::raw:
        return {Kind::forward, input.size()};
    case State::chunked: {
        // taken may be less than the input; the bytes after a finished body come back in the next
        // call as the next reply's head.
        auto step = chunks_.next(input);
        if (step.result == ChunkedBody::Result::done) state_ = State::head;
        // Chunks that are not framed as expected: the rest goes on unframed, as it came.
        if (step.result == ChunkedBody::Result::bad) {
            state_ = State::raw;
            return {Kind::forward, input.size()};
        }
        return {Kind::forward, step.taken};
    }
    }
    return {Kind::forward, input.size()};
}

ResponseFraming::Step ResponseFraming::take_head(std::string_view input) {
    // A new head begins, so the previous head()'s buffer, which had to last only until this call,
    // is released.
    if (kept_.empty()) std::string().swap(out_);
    const std::size_t before = kept_.size();
    // kept_ never grows past head_limit_, so head_limit_ - before cannot wrap.
    kept_.append(input.substr(0, std::min(input.size(), head_limit_ - before)));
    // The search restarts three bytes before the end of what was already scanned, so a blank line
    // split across calls is still found. For example, scanned_ 10 ending in "\r\n\r" restarts at
    // 7.
    auto end = std::string_view(kept_).find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    // Bytes after the blank line are cut off and not counted in taken. They come back in the
    // caller's next input as a body or the next reply.
    if (end != std::string_view::npos) kept_.resize(end + 4);
    const std::size_t taken = kept_.size() - before;
    static constexpr std::string_view kStart = "HTTP/";
    // Only this call's new bytes are checked. The first five must spell HTTP/, every LF must
    // follow a CR, and every CR must precede an LF; a CR that is the last byte is checked when the
    // next byte arrives.
    for (std::size_t i = before; i < kept_.size(); ++i) {
        // Not HTTP/1.x, or a bare line end, which browsers read as a line end: not framed here.
        if ((i < kStart.size() && kept_[i] != kStart[i]) || (kept_[i] == '\n' && (i == 0 || kept_[i - 1] != '\r')) ||
            (i > 0 && kept_[i - 1] == '\r' && kept_[i] != '\n'))
            return give_up(taken);
    }
    if (end == std::string_view::npos) {
        scanned_ = kept_.size();
        // A head that fills head_limit_ without its blank line is given up on and goes on
        // unchanged.
        if (kept_.size() == head_limit_) return give_up(taken);
        return {Kind::more, taken};
    }
    auto parsed = parse_response_head(kept_);
    if (!parsed) return give_up(taken);

    scanned_ = 0;
    // Replies below 200 go on unrewritten and leave the expected request queued for its final
    // reply. Only 101 takes it off and turns the connection raw.
    if (parsed->status < 200) {
        // An interim reply; the final one for the same request follows, unless the protocol changes.
        if (parsed->status == 101) {
            if (!expected_.empty()) expected_.pop_front();
            state_ = State::raw;
        }
        out_ = std::move(kept_);
        std::string().swap(kept_);
        return {Kind::head, taken};
    }
    // With nothing expected, the reply is handled as one to a non-HEAD request without a CORS
    // origin.
    ExpectedReply reply;
    if (!expected_.empty()) {
        reply = std::move(expected_.front());
        expected_.pop_front();
    }
    out_ = rewrite_response_head(kept_, *parsed, program_origin_, reply.cors_origin);

    state_ = State::head;
    // Replies to HEAD, 204 and 304 have no body, so the next byte starts another head.
    if (!reply.to_head && parsed->status != 204 && parsed->status != 304) {
        std::optional<std::string_view> last_coding;
        int lengths = 0;
        std::optional<std::uint64_t> length;
        bool bad_length = false;
        // The last coding over all Transfer-Encoding fields decides. Every Content-Length value
        // must parse and agree: "5, 5" gives a 5-byte body, while "5, 6" or a value parse_decimal
        // refuses sets bad_length.
        for (const auto& f : parsed->fields) {
            if (equals_ignoring_case(f.name, "transfer-encoding")) {
                for_each_listed(f.value, [&](std::string_view v) { last_coding = v; });
            } else if (equals_ignoring_case(f.name, "content-length")) {
                for_each_listed(f.value, [&](std::string_view v) {
                    auto n = parse_decimal(v, 18);
                    ++lengths;
                    if (!n || (length && *length != *n)) bad_length = true;
                    else length = n;
                });
            }
        }
        if (last_coding) {
            // Chunked last: chunks; any other coding is read up to the close.
            if (equals_ignoring_case(*last_coding, "chunked")) {
                state_ = State::chunked;
                chunks_.start();
            } else {
                state_ = State::raw;
            }
        } else if (bad_length || lengths == 0) {
            state_ = State::raw;  // up to the close (a broken length ends in the browser's own error)
        } else if (*length > 0) {
            state_ = State::body;
            remaining_ = *length;
        }
    }
    // out_ keeps the rewritten head until the next call; kept_ is freed so the next head starts
    // empty.
    std::string().swap(kept_);
    return {Kind::head, taken};
}

} // namespace zerny::session
