// The one-line scripts that drive the remote page's download panel (window.__zernyDownloads), and
// the size texts and percentages they carry. Texts go in as JSON string literals, numbers in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/remote_page.h"

namespace zerny::downloads {

// `text` as a JSON string literal (invalid UTF-8 becomes U+FFFD).
std::string js_string_literal(std::string_view text);

// "1023 B", "1.00 KB", "1024.00 MB", "1.00 GB": two decimals from 1 KiB on.
std::string format_download_size(std::uint64_t bytes);

// "0 B / " and the size text of the declared length.
std::string initial_size_text(std::uint64_t declared_length);

// Whole percent of `downloaded` in `total`, rounded down and held at 99 until completion.
std::uint64_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

namespace scripts {
std::string start(std::string_view id, std::string_view file_name, std::string_view url);
std::string start_refused(std::string_view id, std::string_view file_name, std::string_view url);
std::string incomplete(std::string_view url);
std::string webview_failed(std::string_view url, std::string_view file_name);
// The same with the reason in place of "下载失败", for the failures the program itself finds.
std::string webview_failed(std::string_view url, std::string_view file_name, std::string_view error);
std::string webview_completed(std::string_view url, std::string_view file_name, std::string_view size_text,
                              std::string_view saved_path);
std::string response(std::string_view id, std::string_view file_name, std::uint64_t total, std::string_view size_text);
std::string progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total, std::uint64_t percent,
                     std::string_view size_text);
std::string completed(std::string_view id, std::uint64_t downloaded, std::uint64_t total, std::string_view file_name,
                      std::string_view size_text, std::string_view saved_path);
std::string failed(std::string_view id, std::string_view error);
std::string cancelled(std::string_view id);
} // namespace scripts

// Asks the page to evaluate the script; a failure is dropped.
void eval_download_script(const PageScriptSink& page, std::string script);

// Sends the progress script for `downloaded` of the optional declared length.
void push_download_progress(const PageScriptSink& page, std::string_view id, std::uint64_t downloaded,
                            std::optional<std::uint64_t> total);

} // namespace zerny::downloads
