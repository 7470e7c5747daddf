/*
 * Builds the JavaScript one-liners that the download code hands to the page sink, along with the
 * size and percent texts they carry. Each script is a single call on window.__zernyDownloads. App
 * downloads use add or update by id, and web-view downloads use updateByUrl. Every text is escaped
 * through js_string_literal. eval_download_script is the one place that calls the sink, and it
 * swallows any failure.
 */
#include "downloads/panel_scripts.h"

#include <cmath>

#include "common/json_string.h"
#include "common/text.h"

namespace zerny::downloads {

namespace {

// The optional chaining `?.` makes every script evaluate to undefined, doing nothing, when the
// page has not defined the panel object.
constexpr std::string_view kCall = "window.__zernyDownloads?.";

// Every text goes through the JSON literal, so quotes, backslashes or newlines in a file name or
// URL stay inside the string.
std::string lit(std::string_view text) { return js_string_literal(text); }
std::string num(std::uint64_t n) { return std::to_string(n); }

std::string two_decimals(double value, const char* unit) { return format_fixed(value, 2) + " " + unit; }

} // namespace

std::string js_string_literal(std::string_view text) { return json_string_literal(text); }

std::string format_download_size(std::uint64_t n) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    const auto d = static_cast<double>(n);
    if (n < kib) return num(n) + " B";
    if (n < mib) return two_decimals(d / 1024.0, "KB");
    if (n < gib) return two_decimals(d / 1024.0 / 1024.0, "MB");
    return two_decimals(d / 1024.0 / 1024.0 / 1024.0, "GB");
}

std::string initial_size_text(std::uint64_t declared_length) { return "0 B / " + format_download_size(declared_length); }

// A zero total gives 0 rather than dividing by zero. 500 of 1000 gives 50; 995 of 1000 gives
// floor(99.5) = 99; 1200 of 1000 gives 120, capped to 99. Only the completed scripts show 100.
std::uint64_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0;
    double percent = std::floor(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
    return percent >= 99.0 ? 99 : static_cast<std::uint64_t>(percent);
}

namespace scripts {

std::string start(std::string_view id, std::string_view file_name, std::string_view url) {
    return std::string(kCall) + "add({id:" + lit(id) + ", filename:" + lit(file_name) + ", url:" + lit(url) +
           ", state:'progressing', progress:0, downloadedBytes:0, totalBytes:0, size:'-'});";
}

// Adds an entry that is already failed with a fixed error text, for a download that could not be
// started at all.
std::string start_refused(std::string_view id, std::string_view file_name, std::string_view url) {
    return std::string(kCall) + "add({id:" + lit(id) + ", filename:" + lit(file_name) + ", url:" + lit(url) +
           ", state:'failed', progress:0, size:'-', error:'下载任务初始化失败'});";
}

// The web-view scripts address the panel entry by its URL rather than by an id.
std::string incomplete(std::string_view url) {
    return std::string(kCall) + "updateByUrl(" + lit(url) + ", {state:'failed', error:'下载未完成'});";
}

std::string webview_failed(std::string_view url, std::string_view file_name) {
    return std::string(kCall) + "updateByUrl(" + lit(url) + ", {state:'failed', filename:" + lit(file_name) +
           ", error:'下载失败'});";
}

std::string webview_failed(std::string_view url, std::string_view file_name, std::string_view error) {
    return std::string(kCall) + "updateByUrl(" + lit(url) + ", {state:'failed', filename:" + lit(file_name) +
           ", error:" + lit(error) + "});";
}

std::string webview_completed(std::string_view url, std::string_view file_name, std::string_view size_text,
                              std::string_view saved_path) {
    return std::string(kCall) + "updateByUrl(" + lit(url) + ", {state:'completed', progress:100, filename:" +
           lit(file_name) + ", size:" + lit(size_text) + ", savedPath:" + lit(saved_path) + "});";
}

// Sent once the reply is accepted: progress restarts at 0, and an unknown length arrives as
// totalBytes 0 with whatever size text the caller passes.
std::string response(std::string_view id, std::string_view file_name, std::uint64_t total, std::string_view size_text) {
    return std::string(kCall) + "update(" + lit(id) + ", {filename:" + lit(file_name) + ", totalBytes:" + num(total) +
           ", progress:0, size:" + lit(size_text) + "});";
}

std::string progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total, std::uint64_t percent,
                     std::string_view size_text) {
    return std::string(kCall) + "update(" + lit(id) + ", {downloadedBytes:" + num(downloaded) + ", totalBytes:" +
           num(total) + ", progress:" + num(percent) + ", size:" + lit(size_text) + "});";
}

// Sets progress to 100 directly, past the 99 cap that progress_percent keeps.
std::string completed(std::string_view id, std::uint64_t downloaded, std::uint64_t total, std::string_view file_name,
                      std::string_view size_text, std::string_view saved_path) {
    return std::string(kCall) + "update(" + lit(id) + ", {state:'completed', progress:100, downloadedBytes:" +
           num(downloaded) + ", totalBytes:" + num(total) + ", filename:" + lit(file_name) + ", size:" + lit(size_text) +
           ", savedPath:" + lit(saved_path) + "});";
}

std::string failed(std::string_view id, std::string_view error) {
    return std::string(kCall) + "update(" + lit(id) + ", {state:'failed', error:" + lit(error) + "});";
}

std::string cancelled(std::string_view id) {
    return std::string(kCall) + "update(" + lit(id) + ", {state:'cancelled', size:'已取消'});";
}

} // namespace scripts

// The script is moved into the sink; an empty std::function throws std::bad_function_call, which
// the catch also absorbs.
void eval_download_script(const PageScriptSink& page, std::string script) {
    try {
        page(std::move(script));
    } catch (...) {
        // A lost panel update must not end a download.
    }
}

// A declared length of 0 counts as unknown. With 524288 of 1048576 this sends percent 50 and
// "512.00 KB / 1.00 MB"; without a length it sends total 0, percent 0 and only "512.00 KB".
void push_download_progress(const PageScriptSink& page, std::string_view id, std::uint64_t downloaded,
                            std::optional<std::uint64_t> total) {
    if (total && *total > 0) {
        eval_download_script(page, scripts::progress(id, downloaded, *total, progress_percent(downloaded, *total),
                                                     format_download_size(downloaded) + " / " +
                                                         format_download_size(*total)));
    } else {
        eval_download_script(page, scripts::progress(id, downloaded, 0, 0, format_download_size(downloaded)));
    }
}

} // namespace zerny::downloads
