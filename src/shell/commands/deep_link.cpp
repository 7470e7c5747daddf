/*
 * Accepts invitation links from the command line or from a second start. parse_link_url splits the
 * text roughly as a browser would, and check_deep_link insists on the scheme, the "connect" host
 * and a query of only "c" and "n". handle_deep_link then either sends the refusal as an event, or
 * shows "main", announces the start and spawns run_deep_link_connect. That task reports only
 * failures, again as an event, and stays silent when its attempt was cancelled. Every message sent
 * to the pages is one of the fixed texts below; a connect error's own text only chooses which one.
 */
#include "shell/commands/deep_link.h"

#include <unistd.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/system_error.h"
#include "common/url_parts.h"
#include "common/utf8.h"
#include "platform/webview/desktop_services.h"
#include "session/async.h"
#include "session/connect_commands.h"
#include "session/remote_window.h"
#include "shell/commands/command_bodies.h"
#include "shell/commands/window_rules.h"
#include "store/pairing_code.h"

namespace zerny::shell {

namespace {

constexpr std::string_view malformed_link = "邀请链接格式无效，请从 Zerny 邀请页面重新打开。";
constexpr std::string_view missing_code = "邀请链接缺少连接信息。";
constexpr std::string_view invalid_code = "邀请链接中的连接信息无效，请更新 Zerny Viewer 后重试。";
constexpr std::string_view connect_refused_code = "邀请链接格式无效，请向设备方重新索取邀请链接。";
constexpr std::string_view connect_failed = "无法建立远程访问，请确认邀请尚未过期或被停止，并向设备方重新索取邀请链接。";

// Limits on the decoded "c" value in bytes and on the trimmed "n" value in code points; a longer
// name is cut, a longer code refused.
constexpr std::size_t max_code_bytes = 4096;
constexpr std::size_t max_name_characters = 64;

// The parts of a URL the link check reads.
struct LinkUrl {
    std::string scheme;                // lower case
    std::optional<std::string> host;   // none without an authority
    std::string query;                 // without '?'; empty when there is none
};

// As a browser's URL parser reads it: outer blanks and controls dropped, tabs and line breaks
// removed, the scheme lower-cased; the host of this kind of URL is kept as written.
std::optional<LinkUrl> parse_link_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    const auto parts = url::split(text);
    if (!parts) return std::nullopt;
    LinkUrl url;
    for (char c : parts->scheme) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (parts->authority) {
        std::string_view authority = *parts->authority;
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (authority.empty() || authority.front() != '[') {
            if (auto port = authority.find(':'); port != std::string_view::npos) authority = authority.substr(0, port);
        }
        url.host = std::string(authority);
    }
    if (parts->query) url.query = std::string(*parts->query);
    return url;
}

// Value of one hex digit in either case, or -1, which form_decode takes as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded text: '+' is a blank, %XX a byte; the bytes read as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string form_decode(std::string_view text) {
    std::string bytes;
    // First pass works on bytes: "a+b%41%zz" becomes "a bA%zz", since an escape needs two hex
    // digits inside the text and anything else is copied as it is.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    std::string decoded;
    // Second pass keeps each valid UTF-8 sequence whole and otherwise replaces a single byte, so a
    // lone 0xC3 becomes one U+FFFD and decoding resumes at the next byte.
    for (std::size_t at = 0; at < bytes.size();) {
        if (auto d = utf8::decode_at(bytes, at)) {
            decoded.append(bytes, at, d->length);
            at += d->length;
        } else {
            decoded += "\xEF\xBF\xBD";
            at += 1;
        }
    }
    return decoded;
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Counts code points, not bytes: with count 2, "héllo" gives "hé", three bytes. A byte that
    // does not decode still counts as one character, so the loop always advances.
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        auto d = utf8::decode_at(text, at);
        at += d ? d->length : 1;
    }
    return std::string(text.substr(0, at));
}

// A refusal always carries an empty request, which is what handle_deep_link tests.
DeepLinkCheck refuse(std::string_view message) { return DeepLinkCheck{std::nullopt, std::string(message)}; }

std::string connect_failure_message(const std::string& text) {
    // An error text that mentions "配对码" gets connect_refused_code; every other failure gets
    // connect_failed.
    return std::string(text.find("配对码") != std::string::npos ? connect_refused_code : connect_failed);
}

// The link's own connect: like a connect command, but the remote window always opens and the
// outcome reaches the pages only as an event (none when a newer attempt cancelled this one).
asio::awaitable<void> run_deep_link_connect(ShellContext& context, DeepLinkRequest request) {
    std::string failure;
    // An exception derived from std::exception is folded into the same failure text as a returned
    // error, so it is reported to the pages instead of ending the task.
    try {
        auto status = co_await session::run_connect_command(context.windows, context.controller,
                                                            std::move(request.pairing_code), std::nullopt,
                                                            std::move(request.display_name), true);
        if (status) co_return;
        failure = status.error().text();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failure naming the cancellation means another attempt replaced this one, so no error event
    // is sent for it.
    if (failure.find("连接已取消") != std::string::npos) co_return;
    (void)context.windows->emit_event(event_deep_link_error, connect_failure_message(failure));
}

}  // namespace

DeepLinkCheck check_deep_link(std::string_view text) {
    auto url = parse_link_url(text);
    // Without an authority the host stays absent, and an absent host never equals "connect", so
    // such a URL is refused like a wrong scheme.
    if (!url || url->scheme != deep_link_scheme || url->host != "connect") return refuse(malformed_link);

    std::optional<std::string> code, name;
    const std::string_view query = url->query;
    // Pairs are split at '&' and empty ones, as in "c=X&&n=Y", are skipped; the last pair is
    // handled before the loop breaks at npos.
    for (std::size_t start = 0;;) {
        const std::size_t amp = query.find('&', start);
        const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string key = form_decode(pair.substr(0, eq));
            const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            // Each key may count once: a second "c", a second non-blank "n", or any other key
            // refuses the whole link. A blank "n" leaves name unset, so a later "n" is still
            // taken.
            if (key == "c" && !code) {
                code = value;
            } else if (key == "n" && !name) {
                std::string_view trimmed = utf8::trim_white_space(value);
                if (!trimmed.empty()) name = first_characters(trimmed, max_name_characters);
            } else {
                return refuse(malformed_link);
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }

    if (!code) return refuse(missing_code);
    // The code must begin with "ZR1." and be at most 4096 bytes; "ZR1." alone passes here.
    if (code->size() < 4 || code->size() > max_code_bytes || code->compare(0, 4, "ZR1.") != 0)
        return refuse(invalid_code);
    return DeepLinkCheck{DeepLinkRequest{std::move(*code), std::move(name)}, {}};
}

bool looks_like_url(std::string_view argument) {
    // The outer blanks and controls the link check drops (a link pasted with a leading blank).
    while (!argument.empty() && static_cast<unsigned char>(argument.front()) <= 0x20) argument.remove_prefix(1);
    // Only leading blanks matter, because a scheme must start the text; trailing ones do not
    // change where the scheme ends.
    return url::scheme_end(argument) != std::string_view::npos;
}

void handle_deep_link(ShellContext& context, std::string_view url) {
    auto checked = check_deep_link(url);
    if (!checked.request) {
        (void)context.windows->emit_event(event_deep_link_error, checked.refusal);
        return;
    }
    // Nothing is awaited here: the function returns once the task is spawned, and the outcome
    // reaches the pages later as an event or not at all.
    show_main_window(*context.windows);
    (void)context.windows->emit_event(event_deep_link_start, nullptr);
    // Not tracked: a newer link's connect cancels this one's attempt.
    session::spawn_task(context.executor, run_deep_link_connect(context, std::move(*checked.request)), "deep_link_connect");
}

void handle_deep_link_arguments(ShellContext& context, const std::vector<std::string>& arguments) {
    // Each link is handled on its own, so a refused link does not stop the ones after it.
    for (const auto& argument : arguments)
        if (looks_like_url(argument)) handle_deep_link(context, argument);
}

void handle_second_instance(ShellContext& context, const std::vector<std::string>& arguments) {
    // "main" is shown even when the second start carried no link; with only the program path,
    // nothing else happens.
    show_main_window(*context.windows);
    // The first argument is the second copy's program path.
    if (arguments.size() > 1)
        handle_deep_link_arguments(context, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

Status register_deep_link_scheme(std::string_view scheme) {
    std::error_code ec;
    // On Linux /proc/self/exe links to the running executable, so the handler is registered with
    // the binary's resolved path, whatever name it was started by.
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("cannot find the program's own path: " + system_error_text(ec));
    return platform::webview::register_url_scheme_handler(scheme, program);
}

}  // namespace zerny::shell
