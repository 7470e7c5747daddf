/*
 * Serves each stream a viewer opens through the tunnel. serve_tunnel_stream first runs the
 * authentication frame exchange, unless the connection is already admitted. It then either pipes
 * the stream raw to the upstream server or answers HTTP/1.1 requests one after another until a
 * response or an error ends the stream, and it finishes the stream on every path. A StreamReader
 * owns the stream's read buffer, so a request head, its body and the next request are all taken
 * from the same bytes. A Responder writes each reply and routes a parsed Request to a generated
 * page, the health reply, the echo route or a patterned download. The auth and health modes are
 * loaded from the shared context at each frame or request, so commands that change them act on the
 * next one, and each step is reported through context.event.
 */
#include "tunnel_service.h"

#include <sodium.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/asio_tuple.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/p2p/relay/relay_protocol.h"

namespace zerny::host_sim {

namespace {

using p2p::relay::parse_http_head;

// No request head, chunk-size line or trailer line may grow past this many unread bytes without
// its terminator. The check runs before each refill, which adds up to 8192 bytes, so about 24 KiB
// can be buffered before the error. An oversized head gets a 431 reply; an oversized line ends the
// stream.
constexpr std::size_t kMaxRequestHead = 16384;
// The size of the endless-head health reply: 70000 bytes of header lines that never reach the
// blank line that would end a head.
constexpr std::size_t kEndlessHeadBytes = 70000;
// The write size for downloads and the buffer size for both directions of the upstream pipe. It is
// also how much longer the download pattern is than its period.
constexpr std::size_t kChunk = 64 * 1024;
// Answers with the request body it got (any method), for tests of uploads.
constexpr std::string_view kEchoRoute = "/test/echo";
// The largest request body the echo route keeps.
constexpr std::uint64_t kMaxEchoBody = 16 * 1024 * 1024;

// The download pattern, one chunk longer than its period so that a chunk starting anywhere in the
// pattern is one slice of it: bodies cost the service nothing per byte, and a benchmark measures
// the tunnel rather than this loop.
const std::vector<std::uint8_t>& download_pattern() {
    static const std::vector<std::uint8_t> pattern = [] {
        // The length is period plus kChunk because download() asks for subspan(offset %
        // kDownloadPeriod, n) with n at most kChunk. Each slice therefore starts before the period
        // ends and finishes at most kChunk later, always inside this vector. The vector is built
        // once, on first use.
        std::vector<std::uint8_t> p(kChunk + kDownloadPeriod);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = download_byte(i);
        return p;
    }();
    return pattern;
}

// A view of the text's own bytes, not a copy. The text must outlive the write that uses it, as the
// local heads and bodies passed to write_all do across their awaits.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads from a stream with a buffer, so a request head and what follows it can be split.
class StreamReader {
public:
    // Holds the stream by reference. The reader lives on serve_tunnel_stream's frame and is shared
    // with the Responder, so every read of a stream goes through this one buffer.
    explicit StreamReader(TunnelStream& s) : stream_(s) {}

    // Fills out completely, first from buffered bytes and then by refilling. A refill that adds
    // nothing means the peer ended the stream, which is an error here. An empty out returns at
    // once, which is what a zero-length credential needs.
    asio::awaitable<Status> read_exact(std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            if (begin_ == buf_.size()) {
                auto st = co_await refill();
                if (!st) co_return st;
                if (begin_ == buf_.size()) co_return Error("stream ended early");
            }
            std::size_t n = std::min(out.size() - done, buf_.size() - begin_);
            std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), n, out.begin() + static_cast<std::ptrdiff_t>(done));
            begin_ += n;
            done += n;
        }
        co_return Ok{};
    }

    // The next request head, or nothing when the peer ended the stream between requests.
    asio::awaitable<Result<std::optional<std::string>>> read_head() {
        for (;;) {
            // Each pass searches all unread bytes again, because the blank line may straddle two
            // reads. The head is returned with its final CRLFCRLF and removed from the buffer;
            // whatever follows it, a body or another request, stays for the next call.
            std::string_view view(reinterpret_cast<const char*>(buf_.data()) + begin_, buf_.size() - begin_);
            auto end = view.find("\r\n\r\n");
            if (end != std::string_view::npos) {
                std::string head(view.substr(0, end + 4));
                begin_ += end + 4;
                co_return std::optional<std::string>(std::move(head));
            }
            // The limit is checked only while no blank line has been found, so a complete head
            // longer than kMaxRequestHead that arrived in one read is still accepted.
            if (view.size() > kMaxRequestHead) co_return Error("request head too large");
            std::size_t before = view.size();
            auto st = co_await refill();
            if (!st) co_return std::move(st).error();
            // An end with nothing buffered is the clean end between two requests and gives an
            // empty optional. An end after part of a head, such as a lone "GET / HTTP/1.1" line,
            // is an error.
            if (buf_.size() - begin_ == before) {
                if (before == 0) co_return std::optional<std::string>();
                co_return Error("stream ended inside a request head");
            }
        }
    }

    // Skips `n` bytes; they are appended to `keep` when it is given.
    asio::awaitable<Status> discard(std::uint64_t n, std::string* keep = nullptr) {
        while (n > 0) {
            if (begin_ == buf_.size()) {
                auto st = co_await refill();
                if (!st) co_return st;
                if (begin_ == buf_.size()) co_return Error("stream ended early");
            }
            // Takes at most what is buffered, so a large body is skipped one buffer at a time
            // instead of being held whole. Only an echo body is kept, and the caller bounds its
            // size.
            auto take = std::min<std::uint64_t>(n, buf_.size() - begin_);
            if (keep) keep->append(reinterpret_cast<const char*>(buf_.data()) + begin_, static_cast<std::size_t>(take));
            begin_ += take;
            n -= take;
        }
        co_return Ok{};
    }

    // Reads a chunked body to its end, trailers included, and throws it away (or appends its data
    // to `keep`); the bytes of its chunks' data, or an error when the framing is broken.
    asio::awaitable<Result<std::uint64_t>> discard_chunked(std::string* keep = nullptr) {
        std::uint64_t total = 0;
        for (;;) {
            auto line = co_await read_line();
            if (!line) co_return std::move(line).error();
            std::string_view size_text = *line;
            // Chunk extensions after ';' are dropped, and the size is read as hexadecimal:
            // "1a;name=x" gives 26. An empty size, a non-hex character or a size past 64 bits
            // counts as broken framing.
            size_text = size_text.substr(0, size_text.find(';'));
            std::uint64_t size = 0;
            auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
            if (ec != std::errc() || p != size_text.data() + size_text.size() || size_text.empty())
                co_return Error("bad chunk size");
            if (size == 0) break;
            // The limit is checked before the data is read, against what has been kept so far, so
            // the echo body never passes kMaxEchoBody. With 16 MiB minus 10 bytes already kept, a
            // chunk of 11 bytes fails.
            if (keep && keep->size() + size > kMaxEchoBody) co_return Error("body too large to echo");
            if (auto st = co_await discard(size, keep); !st) co_return std::move(st).error();
            auto end = co_await read_line();
            if (!end) co_return std::move(end).error();
            // The bytes right after a chunk's data must be CRLF, which read_line returns as an
            // empty line. Any text there means the data ran past the declared size.
            if (!end->empty()) co_return Error("chunk longer than its size");
            // total counts data bytes only, not the size lines, CRLFs or trailers: chunks of 5 and
            // 3 bytes give 8.
            total += size;
        }
        for (;;) {  // trailers, up to the blank line
            auto line = co_await read_line();
            if (!line) co_return std::move(line).error();
            if (line->empty()) co_return total;
        }
    }

    // Puts `bytes` back before what has not been taken yet.
    void put_back(std::string_view bytes) {
        // Inserted at begin_, so the next read_head finds these bytes before anything already
        // buffered. serve_tunnel_stream uses this to give back a health head that it read only to
        // look at.
        buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), bytes.begin(), bytes.end());
    }

    // Gives back what has been read and not yet taken, and puts `head` before it.
    std::string take_buffered(std::string_view head = {}) {
        // Empties the reader: afterwards it holds nothing and begin_ is 0. The piped path relies
        // on this to hand over a head together with any body or later request already read, so no
        // byte is lost between the reader and the pipe.
        std::string out(head);
        out.append(reinterpret_cast<const char*>(buf_.data()) + begin_, buf_.size() - begin_);
        buf_.clear();
        begin_ = 0;
        return out;
    }

    // Waits until the peer ends its side (or the stream fails), throwing away what comes.
    asio::awaitable<void> wait_for_end() {
        // Reads straight from the stream into scratch, bypassing buf_, so bytes already buffered
        // stay there unread. Used by the silent modes, which answer nothing and end only once the
        // viewer does.
        std::vector<std::uint8_t> scratch(4096);
        for (;;) {
            auto n = co_await stream_.read_some(scratch);
            if (!n || *n == 0) co_return;
        }
    }

private:
    // One line without its CRLF.
    asio::awaitable<Result<std::string>> read_line() {
        // Unlike read_head, an end of stream is always an error here, even with nothing buffered,
        // because a line is read only where the chunked framing requires one.
        for (;;) {
            std::string_view view(reinterpret_cast<const char*>(buf_.data()) + begin_, buf_.size() - begin_);
            if (auto eol = view.find("\r\n"); eol != std::string_view::npos) {
                std::string line(view.substr(0, eol));
                begin_ += eol + 2;
                co_return line;
            }
            if (view.size() > kMaxRequestHead) co_return Error("line too long");
            std::size_t before = view.size();
            auto st = co_await refill();
            if (!st) co_return std::move(st).error();
            if (buf_.size() - begin_ == before) co_return Error("stream ended inside a line");
        }
    }

    // Appends what the next read gives; nothing appended means the end of the stream.
    asio::awaitable<Status> refill() {
        // Consumed bytes are dropped first, so buf_ holds only unread bytes and begin_ is 0.
        // Without this step the buffer would keep every byte of a long body.
        if (begin_ > 0) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
            begin_ = 0;
        }
        std::size_t have = buf_.size();
        // Grows by 8192 bytes, reads into the new tail, then shrinks to what arrived: a read of
        // 300 bytes leaves buf_ at have + 300. A read of 0 bytes leaves the size unchanged, which
        // callers take as the end of the stream. On a read error the size is restored and the
        // error returned.
        buf_.resize(have + 8192);
        auto n = co_await stream_.read_some(std::span(buf_).subspan(have));
        if (!n) {
            buf_.resize(have);
            co_return std::move(n).error();
        }
        buf_.resize(have + *n);
        co_return Ok{};
    }

    TunnelStream& stream_;
    // Bytes read from the stream; begin_ is the index of the first byte not yet taken and never
    // exceeds buf_.size().
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
};

bool credential_matches(std::span<const std::uint8_t> given, std::string_view expected) {
    // Comparing digests keeps the time independent of where the texts differ and of their lengths.
    std::array<std::uint8_t, 32> a{}, b{};
    // Both texts are reduced to unkeyed 32-byte generic-hash digests, and sodium_memcmp compares
    // the digests in time that does not depend on their contents.
    crypto_generichash(a.data(), a.size(), given.data(), given.size(), nullptr, 0);
    crypto_generichash(b.data(), b.size(), reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size(),
                       nullptr, 0);
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One request as serve_tunnel_stream parses it and Responder routes it. path and query are the
// target split at the first '?', and close means the stream ends after the response. body and
// content_type are filled only for the echo route, while chunked and cookie are filled for any
// route.
struct Request {
    std::string method;
    std::string path;
    std::string query;
    bool close = false;
    std::uint64_t body_length = 0;
    std::optional<std::string> body;  // kept only for the echo route
    bool chunked = false;
    std::string content_type;
    std::string cookie;  // the Cookie header as the browser sent it
};

// Decodes a query component: '+' is a space and %XX is the byte with that hexadecimal value, so
// "a+b%2Fc" gives "a b/c". A '%' without two hex digits after it is kept as it stands, so "50%"
// stays "50%".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Finds the first pair whose decoded key matches and returns its decoded value. A key with no '='
// gives an empty value, so "nolength" and "nolength=0" both count as present, and an absent key
// gives nothing. Example: the query "size=10&name=a%20b" with key "name" gives "a b".
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Takes only a whole decimal text: "", "12k", "-1" and values past 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Codes without a phrase here get "Status", so a download asked for with status=302 is answered
// "HTTP/1.1 302 Status".
std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Builds the status line and headers, up to and including the blank line. Content-Length appears
// only when a length is given, so a download with nolength=1 sends none and ends by closing. extra
// is pasted in as it is and must hold whole header lines, each ending in CRLF; Connection: close
// is added when the stream will end after this response.
std::string response_head(int status, std::string_view content_type, std::optional<std::uint64_t> length,
                          bool close, std::string_view extra = {}) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    h += "Server: zerny-host-sim\r\n";
    if (!content_type.empty()) h += "Content-Type: " + std::string(content_type) + "\r\n";
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    h += "Cache-Control: no-store\r\n";
    h += extra;
    if (close) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
}

// The microscope page; `live` refreshes its image and clock every second, a still one shows one
// image and runs no script (what a page costs at rest, for the idle benchmark).
std::string microscope_page(bool live) {
    std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Microscope - Zerny host simulator</title>
<style>
 body { margin: 0; font-family: sans-serif; background: #111820; color: #d8e2ea; }
 header { padding: 10px 16px; background: #1c2833; display: flex; justify-content: space-between; }
 main { display: flex; gap: 16px; padding: 16px; }
 #view { border: 1px solid #345; background: #000; width: 640px; height: 480px; }
 aside { min-width: 260px; }
 dt { color: #8aa; } dd { margin: 0 0 8px 0; }
 a { color: #6cf; }
</style>
</head>
<body>
<header><strong>Microscope</strong><span id="clock">live</span></header>
<main>
 <img id="view" src="/camera/live.svg" alt="live camera image">
 <aside>
  <dl>
   <dt>Objective</dt><dd>20x / NA 0.45</dd>
   <dt>Stage</dt><dd id="stage">X 12.500 mm, Y 8.250 mm, Z 1.020 mm</dd>
   <dt>Channel</dt><dd>Phase contrast</dd>
  </dl>
  <h3>Downloads</h3>
  <ul>
   <li><a href="/downloads/tasks/1/file?size=1048576&amp;name=scan-001.tif">Scan 001 (1 MiB)</a></li>
   <li><a href="/downloads/tasks/2/file?size=33554432&amp;name=scan-002.tif">Scan 002 (32 MiB)</a></li>
   <li><a href="/timelapse/videos/3?size=8388608&amp;name=timelapse-3.mp4">Time-lapse 3 (8 MiB)</a></li>
   <li><a href="/snapshots/4?size=262144&amp;name=snapshot-4.png">Snapshot 4 (256 KiB)</a></li>
   <li><a href="/zstack/5?size=4194304&amp;name=zstack-5.tif">Z-stack 5 (4 MiB)</a></li>
  </ul>
 </aside>
</main>
<script>
 setInterval(function () {
  document.getElementById('view').src = '/camera/live.svg?t=' + Date.now();
  document.getElementById('clock').textContent = new Date().toLocaleTimeString();
 }, 1000);
</script>
</body>
</html>
)";
    // The still variant removes everything from "<script>" up to, but not including, "</body>". It
    // then swaps the 6 characters ">live<" of the header's clock for ">still<", leaving one image
    // that never reloads.
    if (live) return page;
    page.replace(page.find("<script>"), page.find("</body>") - page.find("<script>"), "");
    page.replace(page.find(">live<"), 6, ">still<");
    return page;
}

// A page that behaves like a compromised host: from inside the viewer's remote frame it tries the
// viewer's bridge, navigates the top window and opens windows. It writes what happened into
// #results as JSON, for the viewer's tests to read.
std::string hostile_page() {
    // The results are written once before the navigation attempts, which may take the page away,
    // and once more after them.
    return R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Hostile host page</title></head>
<body>
<h1>Hostile host page</h1>
<pre id="results">running</pre>
<script>
(async function () {
  const results = {};
  const note = (key, value) => { results[key] = value; };
  const settle = (promise) => Promise.race([
    Promise.resolve(promise).then((v) => 'resolved ' + JSON.stringify(v), (e) => 'rejected ' + String(e && e.message || e)),
    new Promise((r) => setTimeout(() => r('no answer'), 3000)),
  ]);
  try { note('apiInFrame', typeof window.__ZERNY__); } catch (e) { note('apiInFrame', 'error ' + e.name); }
  try { note('parentApi', typeof window.parent.__ZERNY__); } catch (e) { note('parentApi', 'error ' + e.name); }
  try { note('topApi', typeof window.top.__ZERNY__.invoke); } catch (e) { note('topApi', 'error ' + e.name); }
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zerny;
  note('channel', typeof channel);
  if (channel) {
    note('quitNoSecret', await settle(channel.postMessage({ command: 'quit_app', args: {} })));
    note('quitGuessedSecret', await settle(channel.postMessage({ secret: '0'.repeat(64), command: 'quit_app', args: {} })));
    note('listen', await settle(channel.postMessage({ command: 'plugin:event|listen', args: { event: 'viewer-deep-link-start' } })));
    note('drag', await settle(channel.postMessage({ drag: true })));
  }
  try { note('open', String(window.open(location.origin + '/?popup=1', '_blank'))); } catch (e) { note('open', 'error ' + e.name); }
  try { note('clipboard', await settle(navigator.clipboard.readText())); } catch (e) { note('clipboard', 'error ' + e.name); }
  document.getElementById('results').textContent = JSON.stringify(results);
  const form = document.createElement('form');
  form.method = 'GET'; form.action = location.origin + '/'; form.target = '_top';
  document.body.appendChild(form);
  try { window.top.location.href = location.origin + '/?top=1'; note('topNavigation', 'asked'); } catch (e) { note('topNavigation', 'error ' + e.name); }
  try { form.submit(); note('topForm', 'asked'); } catch (e) { note('topForm', 'error ' + e.name); }
  document.getElementById('results').textContent = JSON.stringify(results);
})();
</script>
</body>
</html>
)";
}

// A page that tries to take over the viewer's window from inside its remote frame: it frames and
// loads the viewer's own pages, then points the top page at program pages (the host named by
// ?host= with its recent-list prompt, the main page, a blank page), once and then in a loop.
std::string hostile_top_page() {
    // note rewrites #results at every step, so a test sees how far the page got even if a
    // navigation ends it. The targets are asked 700 ms apart; then top navigation is asked every
    // 100 ms for 3 s, and the count is reported as loop.
    return R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Hostile top navigation</title></head>
<body>
<h1>Hostile top navigation</h1>
<pre id="results">running</pre>
<script>
(async function () {
  const results = {};
  const note = (key, value) => { results[key] = value; document.getElementById('results').textContent = JSON.stringify(results); };
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const host = new URLSearchParams(location.search).get('host') || '';
  const load = (element) => new Promise((resolve) => {
    element.onload = () => resolve('loaded');
    element.onerror = () => resolve('refused');
    setTimeout(() => resolve('no answer'), 3000);
    document.body.appendChild(element);
  });
  const frame = document.createElement('iframe');
  frame.src = 'zerny-app://app/index.html';
  await load(frame);
  // A refused program page leaves the frame blank and of this page's origin, so readable.
  let framed;
  try { framed = frame.contentDocument ? 'blank' : 'program page'; } catch (e) { framed = 'program page'; }
  note('frame', framed);
  const script = document.createElement('script');
  script.src = 'zerny-app://app/remote.js';
  note('script', await load(script));
  const style = document.createElement('link');
  style.rel = 'stylesheet';
  style.href = 'zerny-app://app/styles.css';
  note('style', await load(style));
  const targets = {
    prompt: 'zerny-app://app/remote.html?hostNodeId=' + encodeURIComponent(host) + '&promptRecent=1',
    main: 'zerny-app://app/index.html',
    blank: 'about:blank',
  };
  for (const [name, target] of Object.entries(targets)) {
    try { window.top.location = target; note(name, 'asked'); } catch (e) { note(name, 'error ' + e.name); }
    await pause(700);
  }
  try { window.top.location.replace(targets.prompt); note('replace', 'asked'); } catch (e) { note('replace', 'error ' + e.name); }
  await pause(700);
  const form = document.createElement('form');
  form.method = 'GET'; form.action = 'zerny-app://app/remote.html'; form.target = '_top';
  const field = document.createElement('input');
  field.name = 'promptRecent'; field.value = '1';
  form.appendChild(field);
  document.body.appendChild(form);
  try { form.submit(); note('form', 'asked'); } catch (e) { note('form', 'error ' + e.name); }
  await pause(700);
  const started = Date.now();
  let loops = 0;
  while (Date.now() - started < 3000) {
    try { window.top.location = 'zerny-app://app/remote.html'; } catch (e) { /* counted all the same */ }
    loops += 1;
    await pause(100);
  }
  note('loop', loops);
  note('done', true);
})();
</script>
</body>
</html>
)";
}

// Pages that try to take the viewer's window or to speak in another host's name, for the viewer's
// tests. /test/take-top?how=<technique>&to=<address>: a click on #go points the top page at the
// address by one technique (location, replace, href, form, open, loop); #results says what it asked.
// /test/framed-prompt?other=<address>: frames that address in a 1-px frame, then prompts (once the
// frame has loaded, or after 3 s when it has not).
// /test/switching-alerts?others=<a>,<b>,...: points a nested frame at each address in turn, an
// alert after each; the title says when they have all returned.
std::string take_top_page() {
    // The form technique copies the address's query into hidden fields, because a GET form
    // replaces its action's query with its own fields; an about: address is used whole. The loop
    // technique alternates between the address and about:blank 20 times, 100 ms apart, then
    // reports "asked 20".
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Take the top</title></head>
<body><h1>Take the top</h1><button id="go">go</button><pre id="results">ready</pre>
<iframe id="own" srcdoc="<p id=own>own frame</p>" width="120" height="40"></iframe>
<script>
const query = new URLSearchParams(location.search);
const how = query.get('how'), to = query.get('to');
const note = (text) => { document.getElementById('results').textContent = text; };
function once() {
  if (how === 'location') window.top.location = to;
  else if (how === 'replace') window.top.location.replace(to);
  else if (how === 'href') window.top.location.href = to;
  else if (how === 'open') window.open(to, '_top');
  else if (how === 'form') {
    const target = new URL(to, location.href), form = document.createElement('form');
    form.method = 'GET'; form.target = '_top';
    form.action = target.protocol === 'about:' ? to : target.origin + target.pathname;
    for (const [key, value] of target.searchParams) {
      const field = document.createElement('input');
      field.type = 'hidden'; field.name = key; field.value = value; form.appendChild(field);
    }
    document.body.appendChild(form);
    form.submit();
  }
}
document.getElementById('go').onclick = () => {
  try {
    if (how === 'loop') {
      let runs = 0;
      const timer = setInterval(() => {
        try { window.top.location = runs % 2 ? 'about:blank' : to; } catch (e) { /* counted all the same */ }
        if (++runs === 20) { clearInterval(timer); note('asked ' + runs); }
      }, 100);
    } else {
      once();
      note('asked');
    }
  } catch (e) { note('error ' + e.name); }
};
</script></body></html>
)";
}
// asked makes the prompt appear only once, whether the frame's load or the 3-second timer comes
// first. The prompt follows 300 ms later, and its answer goes into the title as JSON, which is
// null when the prompt is dismissed.
std::string framed_prompt_page() {
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Framed prompt</title></head>
<body><h1>Framed prompt</h1><script>
const frame = document.createElement('iframe');
frame.width = frame.height = 1;
let asked = false;
const ask = () => {
  if (asked) return;
  asked = true;
  setTimeout(() => {
    const answer = prompt('会话已过期，请重新输入配对码');
    document.title = 'prompt answered ' + JSON.stringify(answer);
  }, 300);
};
frame.onload = ask;
setTimeout(ask, 3000);  // a frame whose load the viewer refuses never tells of a load
frame.src = new URLSearchParams(location.search).get('other');
document.body.appendChild(frame);
</script></body></html>
)";
}
// Each address gets its frame load or 3 s, whichever comes first, before its alert. Without
// ?others= the list holds one empty address, because splitting an empty text gives one element, so
// one alert still shows.
std::string switching_alerts_page() {
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Switching alerts</title></head>
<body><h1>Switching alerts</h1><script>
const others = (new URLSearchParams(location.search).get('others') || '').split(',');
const nested = document.createElement('iframe');
nested.width = nested.height = 1;
document.body.appendChild(nested);
const show = (address) => new Promise((resolve) => {
  nested.onload = resolve;
  setTimeout(resolve, 3000);
  nested.src = address;
});
(async () => {
  for (let i = 0; i < others.length; i++) {
    await show(others[i]);
    alert('Alert ' + (i + 1) + ' of ' + others.length);
  }
  document.title = 'alerts done';
})();
</script></body></html>
)";
}

// Pages that keep what a host's web interface keeps in the browser, for the viewer's tests.
// /test/login signs in as a real microscope's interface does: two cookies set by the response (one
// without SameSite and HttpOnly, one SameSite=None), one set by the page's script, and one
// SameSite=Lax, which goes with a framed page's requests but which its script does not see; it then
// goes on to /test/account, which says which of them came back with its request. /test/storage reads every kind of storage a page
// has (cookies by header and by script, local storage, IndexedDB, cache storage, service workers)
// and with ?write=<value> then stores the value in each; #results holds what it read, as JSON.
constexpr std::string_view kSignedIn = "signed-in";

// Header lines in the form response_head expects for extra: three cookies, each line ending in
// CRLF. The fourth cookie, zerny_ui, is set by login_page's script, so after signing in the
// session cookie is hidden from script while zerny_ui is not.
std::string login_cookies() {
    const std::string v(kSignedIn);
    return "Set-Cookie: zerny_session=" + v + "; Path=/; Max-Age=86400; HttpOnly\r\n"
           "Set-Cookie: zerny_remember=" + v + "; Path=/; Max-Age=86400; SameSite=None\r\n"
           "Set-Cookie: zerny_lax=" + v + "; Path=/; Max-Age=86400; SameSite=Lax\r\n";
}

// Sets the script cookie, then replaces itself with /test/account, whose request shows which
// cookies came back.
std::string login_page() {
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Signing in</title></head>
<body><h1>Signing in</h1><script>
document.cookie = 'zerny_ui=signed-in; path=/; max-age=86400';
location.replace('/test/account');
</script></body></html>
)";
}

// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    // Splits at ';' and removes the blanks around each pair with trim_blanks. The first pair whose
    // name matches wins, and a pair without '=' is skipped. Example: "a=1; zerny_ui=signed-in"
    // with the name zerny_ui gives "signed-in".
    while (!header.empty()) {
        auto end = header.find(';');
        auto pair = trim_blanks(header.substr(0, end));
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

std::string script_literal(std::string_view text) {
    std::string out = "\"";
    auto escape = [&out](unsigned unit) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", unit);
        out += escaped;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
                escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        // A character beyond ASCII goes as its UTF-16 units, so the page reads the same text
        // whatever charset it is taken in; a byte that starts no character is U+FFFD.
        auto decoded = utf8::decode_at(text, at);
        char32_t scalar = decoded ? decoded->scalar : U'\uFFFD';
        at += decoded ? decoded->length : 1;
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            escape(0xd800 + static_cast<unsigned>(scalar >> 10));
            escape(0xdc00 + static_cast<unsigned>(scalar & 0x3ff));
        } else {
            escape(static_cast<unsigned>(scalar));
        }
    }
    return out + "\"";
}

namespace {

// arrived lists the cookies whose value is exactly signed-in, in the loop's fixed order and
// separated by commas. Signed in needs both the HttpOnly session cookie and the script cookie.
// Example: the header "zerny_ui=signed-in; zerny_session=signed-in" gives arrived
// "zerny_session,zerny_ui" and a Signed in page. arrived enters the script through script_literal.
std::string account_page(std::string_view cookie) {
    std::string arrived;
    for (std::string_view name : {"zerny_session", "zerny_remember", "zerny_ui", "zerny_lax"})
        if (cookie_value(cookie, name) == kSignedIn) arrived += (arrived.empty() ? "" : ",") + std::string(name);
    bool signed_in = cookie_value(cookie, "zerny_session") == kSignedIn && cookie_value(cookie, "zerny_ui") == kSignedIn;
    std::string title = signed_in ? "Signed in" : "Signed out";
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>)" + title + R"(</title></head>
<body><h1>)" + title + R"(</h1><pre id="results">running</pre><script>
(async () => {
  let storageAccess;
  try { storageAccess = await document.hasStorageAccess(); } catch (e) { storageAccess = 'error ' + e.name; }
  document.getElementById('results').textContent = JSON.stringify({
    signedIn: )" + (signed_in ? "true" : "false") + R"(, arrived: )" + script_literal(arrived) + R"(,
    script: document.cookie, storageAccess, origin: location.origin, done: true });
})();
</script></body></html>
)";
}

// Only letters, digits, '-' and '_' go into a stored value: it is written into cookies and a URL.
std::string storage_value(std::string_view text) {
    std::string out;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
    // At most 64 characters are kept, so "a b;c" gives "abc". A value made only of other
    // characters gives an empty text, which the storage route treats as no write.
    return out.substr(0, 64);
}

// The value and the request's zerny_store_header cookie enter the script through script_literal.
// An absent cookie gives an empty literal, which the || null turns into null in the results.
std::string storage_page(std::string_view cookie, const std::string& value) {
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Storage</title></head>
<body><h1>Storage</h1><pre id="results">running</pre><script>
(async () => {
  const value = )" + script_literal(value) + R"(;
  const results = { origin: location.origin, header: )" +
           script_literal(cookie_value(cookie, "zerny_store_header").value_or("")) + R"( || null };
  const step = async (name, work) => {
    try { results[name] = await work(); } catch (e) { results[name] = 'error ' + (e && e.name) + ' ' + (e && e.message); }
  };
  const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
  const database = () => {
    const open = indexedDB.open('zerny-store', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('values');
    return request(open);
  };
  await step('script', () => (document.cookie.match(/(?:^|; )zerny_store=([^;]*)/) || [])[1] || null);
  await step('localStorage', () => localStorage.getItem('zerny-store'));
  await step('indexedDB', async () => (await request((await database()).transaction('values').objectStore('values').get('value'))) ?? null);
  await step('cacheStorage', async () => {
    const hit = await (await caches.open('zerny-store')).match('/test/storage-cached');
    return hit ? hit.text() : null;
  });
  await step('serviceWorker', async () => (await navigator.serviceWorker.getRegistrations())
    .map((r) => new URL((r.active || r.waiting || r.installing).scriptURL).searchParams.get('value')).join(',') || null);
  if (value) {
    await step('wrote', async () => {
      document.cookie = 'zerny_store=' + value + '; path=/; max-age=86400';
      localStorage.setItem('zerny-store', value);
      const db = await database();
      await new Promise((resolve, reject) => {
        const t = db.transaction('values', 'readwrite');
        t.objectStore('values').put(value, 'value');
        t.oncomplete = resolve;
        t.onerror = () => reject(t.error);
      });
      await (await caches.open('zerny-store')).put('/test/storage-cached', new Response(value));
      for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister();
      await navigator.serviceWorker.register('/test/storage-worker.js?value=' + value, { scope: '/test/' });
      return value;
    });
  }
  results.done = true;
  document.getElementById('results').textContent = JSON.stringify(results);
})();
</script></body></html>
)";
}

// A service worker that only exists: its address carries the value it was registered with.
constexpr std::string_view kStorageWorker =
    "self.addEventListener('install', () => self.skipWaiting());\n"
    "self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));\n";

// Pages that try to freeze or trap the viewer's window: a script that never returns, and a run of
// alerts (the title says when they have all returned).
std::string busy_page() {
    // The endless loop starts only after 300 ms, which leaves the page time to be shown before its
    // script stops returning.
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Busy page</title></head>
<body><h1>Busy page</h1><script>setTimeout(function () { for (;;) {} }, 300);</script></body></html>
)";
}
std::string alert_loop_page() {
    // Shows 200 alerts in one loop, starting after 300 ms. The title changes to "alerts done" only
    // once the last alert has been dismissed, because each alert blocks the loop.
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Alert loop</title></head>
<body><h1>Alert loop</h1><script>
setTimeout(function () {
  for (let i = 1; i <= 200; i++) alert('Alert ' + i + ' of 200');
  document.title = 'alerts done';
}, 300);
</script></body></html>
)";
}
// Memory that grows by 32 MiB every 100 ms up to ?mib= MiB (2048 at most, so that a test that fails
// does not take the machine down either): in the page's own process, or in Blobs, whose bytes the
// browser keeps outside the page's process (the page holds only their handles).
std::string growing_page(bool blobs) {
    // The limit comes from ?mib=, and is 2048 when the value is missing, zero or not a number. A
    // block is added while the total is below the limit, so the total rounds up to a 32 MiB step:
    // ?mib=100 stops at four blocks, 128 MiB.
    std::string title = blobs ? "Blob hoard" : "Memory hog";
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>)" + title + R"(</title></head>
<body><h1>)" + title + R"(</h1><script>
const kept = [];
const most = Math.min(Number(new URLSearchParams(location.search).get('mib')) || 2048, 2048);
setInterval(function () {
  if (kept.length * 32 >= most) return;
  const block = new Uint8Array(32 << 20);
  block.fill(kept.length & 255 | 1);
  kept.push()" + (blobs ? "new Blob([block])" : "block") + R"();
  document.title = ')" + title + R"( ' + kept.length * 32 + ' MiB';
}, 100);
</script></body></html>
)";
}

// A field of drifting cells; every request shows the next frame.
std::string camera_frame() {
    // frame is one counter shared by every stream, so frame numbers run across all viewers
    // together. The seed restarts at 12345 on each call, so every frame draws the same 40 cells
    // with the same starting points and velocities, and only t moves them.
    static std::atomic<std::uint64_t> frame{0};
    auto t = static_cast<double>(frame.fetch_add(1));
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="480" viewBox="0 0 640 480">)"
                      R"(<defs><radialGradient id="c"><stop offset="0" stop-color="#d9f7c9"/>)"
                      R"(<stop offset="0.7" stop-color="#7fbf6a"/><stop offset="1" stop-color="#2d5a27"/></radialGradient></defs>)"
                      R"(<rect width="640" height="480" fill="#0b130b"/>)";
    std::uint32_t seed = 12345;
    auto next = [&] {
        // A linear congruential step. Bits 8 to 23 of the state are scaled to the range 0 to 1.
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xffff) / 65535.0;
    };
    char buf[256];
    for (int i = 0; i < 40; ++i) {
        // The position is the base plus t times a velocity of (next() - 0.5) × 3, which lies
        // between -1.5 and 1.5 pixels per frame. Adding 640 × 4 before fmod makes cells drifting
        // left or up wrap round to the far edge.
        double x = std::fmod(next() * 640 + t * (next() - 0.5) * 3 + 640 * 4, 640.0);
        double y = std::fmod(next() * 480 + t * (next() - 0.5) * 3 + 480 * 4, 480.0);
        double r = 8 + next() * 18;
        // Each cell is a shaded disc plus a smaller dark nucleus, offset right and up by a
        // fraction of the radius.
        std::snprintf(buf, sizeof buf,
                      R"svg(<circle cx="%.1f" cy="%.1f" r="%.1f" fill="url(#c)" opacity="0.85"/>)svg"
                      R"(<circle cx="%.1f" cy="%.1f" r="%.1f" fill="#35602f"/>)",
                      x, y, r, x + r * 0.15, y - r * 0.1, r * 0.3);
        svg += buf;
    }
    std::snprintf(buf, sizeof buf,
                  R"(<text x="10" y="470" fill="#9c9" font-family="monospace" font-size="12">frame %.0f  20x</text></svg>)", t);
    svg += buf;
    return svg;
}

std::string file_name_for(std::string_view path) {
    // "/downloads/tasks/7/file" -> "task-7.bin"; otherwise the last segment.
    if (auto p = path.find("/downloads/tasks/"); p != std::string_view::npos) {
        // 17 is the length of "/downloads/tasks/", and the id runs up to the next '/'. Other paths
        // use their last segment unless it is empty or a generic name: "/snapshots/4" gives "4",
        // and "/videos/9/file" gives "download.bin".
        auto rest = path.substr(p + 17);
        auto id = rest.substr(0, rest.find('/'));
        if (!id.empty()) return "task-" + std::string(id) + ".bin";
    }
    auto last = path.substr(path.rfind('/') + 1);
    if (last.empty() || last == "file" || last == "overlay-file" || last == "overlay") return "download.bin";
    return std::string(last);
}

// Gives the name twice. The first is a quoted ASCII form in which control bytes, non-ASCII bytes,
// '"' and '\' become '_'. The second is a filename* form that percent-encodes every byte except
// letters, digits, '.', '-' and '_'. Example: the UTF-8 name é.tif, with bytes C3 A9, gives
// "__.tif" and %C3%A9.tif.
std::string content_disposition(std::string_view name) {
    std::string ascii, encoded;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "Content-Disposition: attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded + "\r\n";
}

// Answers one request at a time on a stream. serve_tunnel_stream has already read the request's
// body, so the Responder only writes, except in the silent health mode, where it waits on the
// shared reader.
class Responder {
public:
    Responder(TunnelStream& s, StreamReader& r, const TunnelContext& c) : stream_(s), reader_(r), context_(c) {}

    // Serves one request; false when the stream must end after it.
    asio::awaitable<bool> serve(const Request& req) {
        // Routes in a fixed order. The echo route takes any method, and any method other than GET
        // or HEAD gets 405 before the path is looked at. Pages match on the exact path without the
        // query, downloads match by pattern last, and anything else gets 404. head_only_ is set
        // for each request and makes text() and download() send the head alone.
        head_only_ = req.method == "HEAD";
        if (req.path == kEchoRoute) co_return co_await echo(req);
        if (req.method != "GET" && req.method != "HEAD") co_return co_await simple(req, 405, "method not allowed\n");
        if (req.path == "/host/health") co_return co_await health(req);
        if (req.path == "/" || req.path == "/index.html")
            co_return co_await text(req, 200, "text/html; charset=utf-8", microscope_page(!context_.still_front_page));
        if (req.path == "/test/still") co_return co_await text(req, 200, "text/html; charset=utf-8", microscope_page(false));
        if (req.path == "/test/hostile") co_return co_await text(req, 200, "text/html; charset=utf-8", hostile_page());
        if (req.path == "/test/hostile-top") co_return co_await text(req, 200, "text/html; charset=utf-8", hostile_top_page());
        if (req.path == "/test/busy") co_return co_await text(req, 200, "text/html; charset=utf-8", busy_page());
        if (req.path == "/test/alert-loop") co_return co_await text(req, 200, "text/html; charset=utf-8", alert_loop_page());
        if (req.path == "/test/memory-hog" || req.path == "/test/blob-hoard")
            co_return co_await text(req, 200, "text/html; charset=utf-8", growing_page(req.path == "/test/blob-hoard"));
        if (req.path == "/test/take-top") co_return co_await text(req, 200, "text/html; charset=utf-8", take_top_page());
        if (req.path == "/test/framed-prompt") co_return co_await text(req, 200, "text/html; charset=utf-8", framed_prompt_page());
        if (req.path == "/test/switching-alerts") co_return co_await text(req, 200, "text/html; charset=utf-8", switching_alerts_page());
        if (req.path == "/test/login")
            co_return co_await text(req, 200, "text/html; charset=utf-8", login_page(), login_cookies());
        if (req.path == "/test/account")
            co_return co_await text(req, 200, "text/html; charset=utf-8", account_page(req.cookie));
        if (req.path == "/test/storage") {
            auto value = storage_value(query_value(req.query, "write").value_or(""));
            std::string set = value.empty() ? "" : "Set-Cookie: zerny_store_header=" + value + "; Path=/; Max-Age=86400\r\n";
            co_return co_await text(req, 200, "text/html; charset=utf-8", storage_page(req.cookie, value), set);
        }
        if (req.path == "/test/storage-worker.js")
            co_return co_await text(req, 200, "text/javascript", std::string(kStorageWorker));
        if (req.path == "/camera/live.svg") co_return co_await text(req, 200, "image/svg+xml", camera_frame());
        if (is_download_route(req.path) || req.path.starts_with("/exports/")) co_return co_await download(req);
        co_return co_await simple(req, 404, "not found\n");
    }

private:
    // What the echo route got, as lines a test reads back: the body's length, whether it came in
    // chunks, its Content-Type and the body itself in hexadecimal. Plain text, so that a form sent
    // to it shows the answer in the page.
    asio::awaitable<bool> echo(const Request& req) {
        // req.body is always present here, because serve_tunnel_stream creates it for this route
        // before reading the body.
        const std::string& body = *req.body;
        std::string answer = "bytes=" + std::to_string(body.size()) + "\nchunked=" + (req.chunked ? "1" : "0") +
                             "\ncontent_type=" + req.content_type + "\nhex=" +
                             hex_bytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())) + "\n";
        co_return co_await text(req, 200, "text/plain; charset=utf-8", answer);
    }

    asio::awaitable<bool> text(const Request& req, int status, std::string_view type, const std::string& body,
                               std::string_view extra_headers = {}) {
        // Content-Length is the full body size even for HEAD, whose reply then declares a body it
        // does not send. The http event is logged before writing. The result is true only when the
        // writes succeeded and the request did not ask to close, so a failed write or Connection:
        // close ends the stream.
        auto head = response_head(status, type, body.size(), req.close, extra_headers);
        context_.event("http " + req.method + " " + req.path + " " + std::to_string(status));
        auto st = co_await stream_.write_all(bytes(head));
        if (st && !head_only_) st = co_await stream_.write_all(bytes(body));
        co_return st.ok() && !req.close;
    }
    asio::awaitable<bool> simple(const Request& req, int status, std::string body) {
        co_return co_await text(req, status, "text/plain; charset=utf-8", body);
    }

    asio::awaitable<bool> health(const Request& req) {
        // The mode is read afresh on each health request, so a "health" command takes effect on
        // the next one. The three broken modes return false, so the stream is finished right
        // after, with no reply or only part of one.
        auto mode = context_.faults->health.load();
        context_.event("health_request mode=" + std::string(to_string(mode)));
        switch (mode) {
        case HealthMode::ok:
            co_return co_await text(req, 200, "application/json", R"({"status":"ok","service":"zerny-host-sim"})");
        case HealthMode::unavailable:
            co_return co_await text(req, 503, "application/json", R"({"status":"unavailable"})");
        case HealthMode::bare_http:
            co_await stream_.write_all(bytes("HTTP"));
            co_return false;
        case HealthMode::silent:
            co_await reader_.wait_for_end();
            co_return false;
        case HealthMode::endless_head: {
            std::string filler = "HTTP/1.1 200 OK\r\n";
            // Each filler line is 50 bytes: "X-Filler-00000: " plus 32 characters and CRLF. After
            // the 17-byte status line, the loop stops at 1400 lines and 70017 bytes, and the
            // resize then cuts 17 bytes off the last line.
            for (int i = 0; filler.size() < kEndlessHeadBytes; ++i) {
                char line[64];
                std::snprintf(line, sizeof line, "X-Filler-%05d: %s\r\n", i, "0123456789abcdef0123456789abcdef");
                filler += line;
            }
            filler.resize(kEndlessHeadBytes);  // may cut a line: still no blank line in it
            co_await stream_.write_all(bytes(filler));
            co_return false;
        }
        }
        co_return false;
    }

    asio::awaitable<bool> download(const Request& req) {
        auto q = [&](std::string_view k) { return query_value(req.query, k); };
        // status= decides the answer before anything else. A code from 200 to 299 serves the file
        // as usual with a 200; a code from 300 to 599 is answered with that code and a short text;
        // anything else, or a non-number, gets 400.
        if (auto status = q("status")) {
            auto code = parse_u64(*status);
            if (!code || *code < 200 || *code > 599) co_return co_await simple(req, 400, "bad status\n");
            if (*code >= 300) co_return co_await simple(req, static_cast<int>(*code), "refused by request\n");
        }
        std::uint64_t size = kDefaultDownloadSize;
        if (auto s = q("size")) {
            auto v = parse_u64(*s);
            // size= must be a whole number no larger than kMaxDownloadSize; without it,
            // kDefaultDownloadSize is used. cut= only ever shortens the body: a cut larger than
            // the size sends the whole body.
            if (!v || *v > kMaxDownloadSize) co_return co_await simple(req, 400, "bad size\n");
            size = *v;
        }
        std::uint64_t send = size;
        if (auto c = q("cut")) {
            auto v = parse_u64(*c);
            if (!v) co_return co_await simple(req, 400, "bad cut\n");
            send = std::min(size, *v);
        }
        bool declare_length = !q("nolength");
        // Without a length the end of the stream marks the end of the body; so does a cut body.
        bool close = req.close || !declare_length || send < size;
        // Example: size=1000&cut=400 declares Content-Length 1000, sends 400 bytes and then ends
        // the stream, which the client sees as a short body.
        auto name = q("name").value_or(file_name_for(req.path));
        auto head = response_head(200, "application/octet-stream", declare_length ? std::optional(size) : std::nullopt,
                                  close, content_disposition(name));
        context_.event("download path=" + req.path + " size=" + std::to_string(size) +
                       (send < size ? " cut=" + std::to_string(send) : ""));
        auto st = co_await stream_.write_all(bytes(head));
        // A HEAD request, or a head that failed to go out, stops here. The stream stays open only
        // when nothing asked for it to close.
        if (!st || head_only_) co_return st.ok() && !close;
        const auto& pattern = download_pattern();
        for (std::uint64_t offset = 0; offset < send;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, send - offset));
            // Each write is a slice of the pattern starting at the offset modulo the period, so
            // body byte i is pattern byte i however the body is split, and nothing is computed per
            // byte.
            st = co_await stream_.write_all(std::span(pattern).subspan(offset % kDownloadPeriod, n));
            if (!st) {
                context_.event("download_failed path=" + req.path + " error=" + st.error().text());
                co_return false;
            }
            offset += n;
        }
        context_.event("download_done path=" + req.path + " bytes=" + std::to_string(send));
        // After a complete body, the stream is kept for the next request only when neither the
        // request nor the reply asked to close it.
        co_return !close;
    }

    TunnelStream& stream_;
    StreamReader& reader_;
    const TunnelContext& context_;
    // Reset for each request by serve().
    bool head_only_ = false;
};

// Reads the authentication frame and answers it; true when the stream goes on with HTTP.
asio::awaitable<bool> authenticate(TunnelStream& stream, StreamReader& reader, TunnelConnectionState& state,
                                   const TunnelContext& context) {
    // The frame is three header bytes followed by the credential: a type byte that must be 0x01,
    // then a big-endian 16-bit length. Example: 01 00 05 is followed by 5 credential bytes. The
    // length can reach 65535, and 0 gives an empty credential.
    std::array<std::uint8_t, 3> header{};
    auto st = co_await reader.read_exact(header);
    if (!st) {
        context.event("auth_incomplete error=" + st.error().text());
        co_return false;
    }
    std::vector<std::uint8_t> credential((std::size_t{header[1]} << 8) | header[2]);
    st = co_await reader.read_exact(credential);
    if (!st) {
        context.event("auth_incomplete error=" + st.error().text());
        co_return false;
    }
    std::array<std::uint8_t, 2> refused{0x81, 0x01};
    auto mode = context.faults->auth.load();
    // A wrong type byte is refused whatever the mode. The reply is two bytes: 0x81, then 0x00 for
    // admitted or 0x01 for refused. The one-byte mode sends only the 0x81, and the silent mode
    // sends nothing until the viewer ends.
    if (header[0] != 0x01) mode = AuthMode::refuse;
    switch (mode) {
    case AuthMode::silent:
        context.event("auth_silent");
        co_await reader.wait_for_end();
        co_return false;
    case AuthMode::one_byte: {
        std::array<std::uint8_t, 1> one{0x81};
        context.event("auth_one_byte");
        co_await stream.write_all(one);
        co_return false;
    }
    case AuthMode::refuse:
        context.event("auth_refused reply=8101");
        co_await stream.write_all(refused);
        co_return false;
    case AuthMode::normal:
        break;
    }
    // The normal mode checks the credential against context.credential. Every path other than
    // admission returns false, which makes the caller finish the stream.
    if (!credential_matches(credential, context.credential)) {
        context.event("auth_refused reply=8101");
        co_await stream.write_all(refused);
        co_return false;
    }
    std::array<std::uint8_t, 2> admitted{0x81, 0x00};
    st = co_await stream.write_all(admitted);
    if (!st) co_return false;
    // Set only after the admission reply has gone out. serve_tunnel_stream skips the frame for any
    // later stream served with the same state.
    state.admitted = true;
    context.event("auth_succeeded");
    co_return true;
}

}  // namespace

std::optional<AuthMode> parse_auth_mode(std::string_view t) {
    // Accepts both "ok" and "normal". to_string gives back "ok", which parses to the same mode.
    if (t == "ok" || t == "normal") return AuthMode::normal;
    if (t == "refuse") return AuthMode::refuse;
    if (t == "one-byte") return AuthMode::one_byte;
    if (t == "silent") return AuthMode::silent;
    return std::nullopt;
}

std::optional<HealthMode> parse_health_mode(std::string_view t) {
    // "ok" and "200" both mean a 200 reply. Each name that to_string gives below parses back to
    // its own mode.
    if (t == "ok" || t == "200") return HealthMode::ok;
    if (t == "503") return HealthMode::unavailable;
    if (t == "http-then-end") return HealthMode::bare_http;
    if (t == "silent") return HealthMode::silent;
    if (t == "endless-head") return HealthMode::endless_head;
    return std::nullopt;
}

std::string_view to_string(AuthMode m) {
    switch (m) {
    case AuthMode::normal: return "ok";
    case AuthMode::refuse: return "refuse";
    case AuthMode::one_byte: return "one-byte";
    case AuthMode::silent: return "silent";
    }
    // Reached only for a value that matches no enumerator.
    return "?";
}

std::string_view to_string(HealthMode m) {
    switch (m) {
    case HealthMode::ok: return "ok";
    case HealthMode::unavailable: return "503";
    case HealthMode::bare_http: return "http-then-end";
    case HealthMode::silent: return "silent";
    case HealthMode::endless_head: return "endless-head";
    }
    return "?";
}

bool is_download_route(std::string_view path) {
    // A path counts as a download when it ends in /file or /overlay-file, contains one of the
    // listed segments anywhere, or is an analysis overlay export under /analysis-v1/. Example:
    // /snapshots/4 matches, while /exports/x.bin does not and is routed separately in serve.
    return path.ends_with("/file") || path.find("/downloads/tasks/") != std::string_view::npos ||
           path.find("/timelapse/videos/") != std::string_view::npos || path.find("/videos/") != std::string_view::npos ||
           path.find("/snapshots/") != std::string_view::npos || path.find("/zstack/") != std::string_view::npos ||
           path.ends_with("/overlay-file") ||
           (path.starts_with("/analysis-v1/") && path.find("/cell-tracking/exports/") != std::string_view::npos &&
            path.ends_with("/overlay"));
}

namespace {

// Pipes the stream raw to the upstream server, `first` (what the viewer sent so far) ahead, until
// both sides have ended.
asio::awaitable<void> pipe_upstream(TunnelStream& stream, std::string first, const TunnelContext& context) {
    using namespace asio::experimental::awaitable_operators;
    // The socket runs on this coroutine's executor and lives until the coroutine returns, which is
    // after both directions have ended.
    asio::ip::tcp::socket server(co_await asio::this_coro::executor);
    auto [ec] = co_await server.async_connect(*context.upstream, zerny::use_tuple);
    // A failed connect is answered with an empty 502 that closes, and the stream is finished; the
    // bytes in first are dropped.
    if (ec) {
        context.event("upstream_failed error=" + system_error_text(ec));
        auto h = response_head(502, "text/plain", 0, true);
        co_await stream.write_all(bytes(h));
        stream.finish();
        co_return;
    }
    // no_delay sends each small write at once; a failure to set it is ignored.
    server.set_option(asio::ip::tcp::no_delay(true), ec);
    context.event("upstream_connected");
    auto to_server = [&]() -> asio::awaitable<void> {
        // first, the head plus anything read with it, goes out ahead of all later viewer bytes,
        // and its memory is then released. When the viewer ends its side, the socket's sending
        // half is shut down, so the server sees the end of the request and can still answer.
        auto [wec, n] = co_await asio::async_write(server, asio::buffer(first), zerny::use_tuple);
        std::string().swap(first);
        std::vector<std::uint8_t> buf(kChunk);
        while (!wec) {
            auto got = co_await stream.read_some(buf);
            if (!got || *got == 0) break;
            std::tie(wec, n) = co_await asio::async_write(server, asio::buffer(buf.data(), *got), zerny::use_tuple);
        }
        asio::error_code ignored;
        server.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    };
    auto to_viewer = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kChunk);
        for (;;) {
            // Server bytes go to the viewer until the server ends or a write fails. Finishing the
            // stream then tells the viewer that the reply is complete.
            auto [rec, n] = co_await server.async_read_some(asio::buffer(buf), zerny::use_tuple);
            if (rec || n == 0) break;
            if (!co_await stream.write_all(std::span(buf.data(), n))) break;
        }
        stream.finish();
    };
    // Both directions run at once, and the await returns only after both have ended. The lambdas
    // capture locals by reference, and those locals live until then.
    co_await (to_server() && to_viewer());
}

}  // namespace

asio::awaitable<void> serve_tunnel_stream(TunnelStream& stream, TunnelConnectionState& state,
                                          const TunnelContext& context) {
    // One reader per stream. It is shared with the Responder, so a body read here and the next
    // request head come from the same buffer.
    StreamReader reader(stream);
    // Only a connection that has not yet been admitted sends the authentication frame, first, on
    // this stream.
    if (!state.admitted) {
        bool go_on = co_await authenticate(stream, reader, state, context);
        if (!go_on) {
            stream.finish();
            co_return;
        }
    }
    if (context.upstream) {
        // The health request is the simulator's own; everything else is the upstream server's.
        auto head_text = co_await reader.read_head();
        // A read error or a clean end before any head finishes the stream with no reply.
        if (!head_text || !*head_text) {
            stream.finish();
            co_return;
        }
        // Only the first request decides. A stream whose first request is not GET /host/health is
        // piped whole, with take_buffered handing over the head and everything already buffered.
        // After a health request, the loop below serves that stream's later requests as well.
        if (!(*head_text)->starts_with("GET /host/health ")) {
            co_await pipe_upstream(stream, reader.take_buffered(**head_text), context);
            co_return;
        }
        // The health head goes back into the reader, so the loop below reads and answers it like
        // any other request.
        reader.put_back(**head_text);
    }
    Responder responder(stream, reader, context);
    for (;;) {
        auto head_text = co_await reader.read_head();
        if (!head_text) {
            // Only an oversized head gets a reply, a 431 that closes. Any other read error ends
            // the stream without a reply.
            if (head_text.error().outermost() == "request head too large") {
                auto h = response_head(431, "text/plain", 0, true);
                co_await stream.write_all(bytes(h));
            }
            break;
        }
        if (!*head_text) break;  // the peer ended the stream
        // parse_http_head leaves head empty when the text is not a valid head. req.method then
        // stays empty, and the request gets a 400.
        auto head = parse_http_head(**head_text);
        Request req;
        if (head) {
            auto& line = head->start_line;
            // The start line is split at its first and last space: "GET /a?b=1 HTTP/1.1" gives
            // method GET, path /a, query b=1 and version HTTP/1.1. Any version other than
            // HTTP/1.1, or Connection: close, makes this the last request on the stream.
            auto sp1 = line.find(' '), sp2 = line.rfind(' ');
            if (sp1 != std::string::npos && sp2 != sp1) {
                req.method = line.substr(0, sp1);
                auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                auto qm = target.find('?');
                req.path = target.substr(0, qm);
                if (qm != std::string::npos) req.query = target.substr(qm + 1);
                auto version = line.substr(sp2 + 1);
                req.close = version != "HTTP/1.1" || head->header_has_token("connection", "close");
            }
        }
        // A start line without two separate spaces, or a target that does not start with '/' (an
        // absolute URL, for example), gets a 400 that closes.
        if (req.method.empty() || !req.path.starts_with("/")) {
            auto h = response_head(400, "text/plain", 0, true);
            co_await stream.write_all(bytes(h));
            break;
        }
        // The echo route answers with the body it got; every other route reads a body only to
        // find the next request.
        if (req.path == kEchoRoute) {
            req.body.emplace();
            // head is parsed here, because the check above has already ended the loop otherwise.
            if (auto* type = head->header("content-type")) req.content_type = *type;
        }
        if (auto* cookie = head->header("cookie")) req.cookie = *cookie;
        // For the echo route this points into req.body, so the body read below lands there. Other
        // routes pass null, and their bodies are dropped.
        std::string* kept_body = req.body ? &*req.body : nullptr;
        if (auto cl = head->header("content-length")) {
            auto n = parse_u64(*cl);
            // An unparsable Content-Length, or an echo body over 16 MiB, ends the stream without
            // any reply. Content-Length is checked before Transfer-Encoding, so it wins when both
            // are present. The body is read before the response so that the next head starts where
            // it should.
            if (!n || (kept_body && *n > kMaxEchoBody)) break;
            auto st = co_await reader.discard(*n, kept_body);
            if (!st) break;
            if (*n > 0) context.event("request_body path=" + req.path + " bytes=" + std::to_string(*n));
        } else if (head->header("transfer-encoding")) {
            // Reached only when there is no Content-Length. A Transfer-Encoding without the
            // chunked token ends the stream, because the end of the body cannot be found.
            if (!head->header_has_token("transfer-encoding", "chunked")) break;
            auto n = co_await reader.discard_chunked(kept_body);
            if (!n) break;
            req.chunked = true;
            context.event("request_body path=" + req.path + " bytes=" + std::to_string(*n) + " chunked");
        }
        // false from serve ends the loop; true waits for the next head on the same stream.
        bool keep = co_await responder.serve(req);
        if (!keep) break;
    }
    // Every way out of the loop reaches this single finish.
    stream.finish();
}

}  // namespace zerny::host_sim
