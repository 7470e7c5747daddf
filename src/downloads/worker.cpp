/*
 * Fetches one app download with libcurl on a detached thread and reports it to the panel.
 * start_download_worker starts a thread running run_download_worker, which builds an AppDownload,
 * runs it, turns a failure or cancel into the matching panel script and removes the registry
 * entry. During the transfer libcurl calls on_header per header line, on_body per body chunk and
 * on_tick periodically. The end of the first 2xx header block calls accept_response, which picks
 * the name, opens the partial file and sets accepted_; the later callbacks depend on that flag.
 * Afterwards run checks the size, moves the partial file to its final name and sends the completed
 * script.
 */
#include "downloads/worker.h"

#include "common/text.h"

#include <stdio.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "downloads/file_names.h"
#include "downloads/panel_scripts.h"

namespace zerny::downloads {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes asked of each read of the body: libcurl's receive buffer is the one buffer per download.
constexpr long kReadBuffer = 1024 * 1024;

// Standard reason phrases; an unlisted code yields an empty view, which status_text replaces with
// a placeholder.
std::string_view reason_phrase(long code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

// Strips the leading blanks and the trailing blanks and CR/LF that libcurl leaves on each header
// line, then hands the digits to parse_decimal with 19.
std::optional<std::uint64_t> parse_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return parse_decimal(value, 19);
}

// `name` must be lower case, and the colon must follow it directly. "Content-Length: 5" matches,
// while "Content-Length : 5" or a bare name does not.
bool header_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// Loops because write may take fewer bytes than asked; EINTR retries, and any other error ends the
// loop with its text.
Status write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(io_error_text(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// libcurl's global setup must run before the first easy handle; call_once keeps concurrent workers
// from running it twice.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One app download: libcurl's easy handle and what its callbacks learn and decide.
class AppDownload {
public:
    AppDownload(const PageScriptSink& page, const std::string& url, const std::string& file_name, const std::string& id,
                const CancelFlag& cancel, const DownloadTiming& timing)
        : page_(page), url_(url), file_name_(file_name), id_(id), cancel_(cancel), timing_(timing) {}

    ~AppDownload() {
        if (curl_) curl_easy_cleanup(curl_);
    }

    // A URL that libcurl's parser refuses is rejected before any handle is made; if curl_url
    // itself returns null, the check is skipped.
    Status run() {
        if (CURLU* parsed = curl_url()) {
            CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url_.c_str(), 0);
            curl_url_cleanup(parsed);
            if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
        }
        global_init_once();
        curl_ = curl_easy_init();
        if (!curl_) return Error("curl_easy_init failed for url (" + url_ + ")");
        configure();

        CURLcode rc = curl_easy_perform(curl_);
        // Callbacks that stop the transfer set failure_ before returning 0, so their reason is
        // reported instead of libcurl's generic error.
        if (failure_) return Error(*failure_);
        if (rc != CURLE_OK) {
            // Before acceptance no partial file exists, so only libcurl's text is returned. After
            // acceptance, an on_tick abort counts as a cancel, and a short body against a declared
            // length becomes a size mismatch with the partial file deleted.
            if (!accepted_) return Error(client_text(rc));
            if (rc == CURLE_ABORTED_BY_CALLBACK) return cancel_now();
            if (rc == CURLE_PARTIAL_FILE && declared_) return drop_partial(size_mismatch_text(received_, *declared_));
            close_partial();
            return Error(client_text(rc));
        }
        // A reply without a body never reaches on_body. A non-2xx final code fails here, and a 2xx
        // reply that the header pass left unaccepted is accepted now, giving an empty file.
        if (!accepted_) {
            long code = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
            if (code < 200 || code > 299) return Error(status_failure(code));
            if (!accept_response()) return Error(*failure_);
        }
        // The end of the body: a cancel during the last read still cancels.
        if (cancel_->load()) return cancel_now();
        if (!close_partial()) return Error(*failure_);
        // A body shorter than declared that libcurl did not flag ends here; 900 bytes received of
        // 1000 declared deletes the partial file.
        if (declared_ && received_ != *declared_) return drop_partial(size_mismatch_text(received_, *declared_));
        if (auto moved = move_to_final_name(); !moved) return moved;
        // Sends a last progress report outside the interval throttle, then the completed script
        // with the saved path; a missing length is sent as total 0.
        push_download_progress(page_, id_, received_, declared_);
        eval_download_script(page_, scripts::completed(id_, received_, declared_.value_or(0), file_name_,
                                                       format_download_size(received_), final_path_.string()));
        return {};
    }

private:
    void configure() {
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        // Worker threads must not receive libcurl's timeout signals.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
        // The URL is the local proxy: no proxy of any kind, also none from the environment.
        curl_easy_setopt(curl_, CURLOPT_PROXY, "");
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed up to 10 times, and only to http or https.
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The wait for the connection and the response, and any stretch of the body, is bounded.
        const long limit_ms = static_cast<long>(timing_.transfer_limit.count());
        // LOW_SPEED_TIME takes whole seconds, so the limit is rounded up to at least 1: 30000 ms
        // gives 30, 1500 gives 2 and 200 gives 1. Fewer than 1 byte per second over that span
        // aborts the transfer.
        const long limit_s = std::max(1L, (limit_ms + 999) / 1000);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, limit_s);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReadBuffer);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &AppDownload::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &AppDownload::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &AppDownload::on_tick);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        // Setting 0 turns on the transfer-info callback that on_tick needs.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    }

    // Runs once per header line, for every response in a redirect chain. Returning anything but
    // the line's size makes libcurl abort. That happens only when accept_response fails at the end
    // of a 2xx header block, after it has set failure_.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* d = static_cast<AppDownload*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or an interim one): forget the previous one's headers.
            auto space = line.find(' ');
            // Takes the three characters after the first space: "HTTP/1.1 302 Found" and "HTTP/2
            // 302" both give 302, and a line without a space gives 0.
            d->status_ = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
            d->header_length_.reset();
            d->chunked_ = false;
        } else if (line == "\r\n" || line == "\n") {
            // Followed redirects and interim replies end here too; only a 2xx reply is the file.
            if (d->status_ >= 200 && d->status_ <= 299 && !d->accepted_ && !d->accept_response()) return 0;
        } else if (header_is(line, "content-length")) {
            // The offset 15 skips "content-length:", which is 14 letters and the colon.
            d->header_length_ = parse_length(line.substr(15));
        } else if (header_is(line, "transfer-encoding")) {
            d->chunked_ = line.find("chunked") != std::string_view::npos;
        }
        return size * count;
    }

    // Each chunk goes straight to the partial file; returning fewer than n makes libcurl stop, and
    // run reports failure_ instead.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* d = static_cast<AppDownload*>(self);
        const std::size_t n = size * count;
        if (!d->accepted_) {
            // A body before any accepted reply: the final reply is not 2xx.
            long code = 0;
            curl_easy_getinfo(d->curl_, CURLINFO_RESPONSE_CODE, &code);
            d->failure_ = d->status_failure(code);
            return 0;
        }
        // Cancel is checked both before and after the write, so a cancel set during a write is
        // seen without waiting for the next chunk.
        if (d->cancel_->load()) return d->abort_cancelled();
        // With 1000 declared, 900 received and 200 arriving, 1100 exceeds 1000: the mismatch text
        // names 1100, and none of the chunk is written.
        if (d->declared_ && d->received_ + n > *d->declared_) {
            // More than announced: stop here, so the disk holds no more than the host declared.
            d->failure_ = d->drop_partial(size_mismatch_text(d->received_ + n, *d->declared_)).text();
            return 0;
        }
        if (auto written = write_all(d->fd_.get(), data, n); !written) {
            d->close_partial();
            d->failure_ = written.error().text();
            return 0;
        }
        d->received_ += n;
        auto now = Clock::now();
        // At most one progress script is sent per progress_interval, which is 250 ms by default.
        if (now - d->last_report_ >= d->timing_.progress_interval) {
            push_download_progress(d->page_, d->id_, d->received_, d->declared_);
            d->last_report_ = now;
        }
        if (d->cancel_->load()) return d->abort_cancelled();
        return n;
    }

    // Called by libcurl about once a second also while no data arrives: a cancel during a stalled
    // read takes effect without waiting for the read's time limit.
    static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* d = static_cast<AppDownload*>(self);
        // Before acceptance there is no partial file to drop, and accept_response checks the flag
        // itself.
        return d->accepted_ && d->cancel_->load() ? 1 : 0;
    }

    // The reply is the file: folder, names, the response script, the partial file. False (with
    // failure_ set) ends the download.
    bool accept_response() {
        // Transfer-Encoding chunked overrides any Content-Length; without a usable length,
        // declared_ stays empty and every size check is skipped.
        declared_ = chunked_ ? std::nullopt : header_length_;
        auto folder = find_downloads_folder();
        if (!folder) {
            failure_ = "无法获取系统下载目录";
            return false;
        }
        folder_ = *folder;
        std::error_code ec;
        fs::create_directories(folder_, ec);
        if (ec) {
            failure_ = io_error_text(ec);
            return false;
        }
        eval_download_script(page_, scripts::response(id_, file_name_, declared_.value_or(0),
                                                      declared_ ? initial_size_text(*declared_) : "-"));
        // The partial file holds the final name: another download that wants it takes the next one.
        auto placed = place_without_replacing(folder_, file_name_, [this](const fs::path& final_path) {
            // Called with a candidate final path: partial_file_path derives the partial name from
            // it, and create_without_replacing opens that file into fd_.
            partial_path_ = partial_file_path(final_path);
            return create_without_replacing(partial_path_, fd_);
        });
        if (!placed) {
            failure_ = placed.error().text();
            return false;
        }
        final_path_ = std::move(*placed);
        accepted_ = true;
        // Progress timing starts here, so the first report comes one interval after acceptance.
        last_report_ = Clock::now();
        // A cancel that arrived before acceptance is honoured now, deleting the file just created.
        if (cancel_->load()) {
            abort_cancelled();
            return false;
        }
        return true;
    }

    // Moves the partial file through place_without_replacing, given the name picked at acceptance;
    // the path it returns becomes final_path_, which the completed script reports.
    Status move_to_final_name() {
        auto placed = place_without_replacing(
            folder_, file_name_, [this](const fs::path& to) { return move_without_replacing(partial_path_, to); },
            final_path_);
        if (!placed) return std::move(placed).error();
        final_path_ = std::move(*placed);
        return {};
    }

    bool close_partial() {
        // Fd::close returns an errno value, and EINTR counts as closed.
        if (int err = fd_.close(); err != 0 && err != EINTR) {
            failure_ = io_error_text(err);
            return false;
        }
        return true;
    }

    // Closes and deletes the partial file (a failure to delete is ignored) and ends with `text`.
    Error drop_partial(std::string text) {
        fd_.reset();
        ::unlink(partial_path_.c_str());
        return Error(std::move(text));
    }

    Error cancel_now() { return drop_partial(std::string(kCancelMarker)); }

    std::size_t abort_cancelled() {
        failure_ = cancel_now().text();
        return 0;
    }

    // For example, 404 gives "HTTP 404 Not Found" after the fixed prefix.
    std::string status_failure(long code) const { return "下载请求失败：HTTP " + status_text(code); }

    std::string client_text(CURLcode rc) const {
        // libcurl's error buffer, when it holds text, is preferred over the generic text for the
        // code.
        std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
        return text + " for url (" + url_ + ")";
    }

    // These are references to the caller's arguments; the object lives only inside
    // run_app_download, so the arguments outlive it.
    const PageScriptSink& page_;
    const std::string& url_;
    const std::string& file_name_;
    const std::string& id_;
    const CancelFlag& cancel_;
    const DownloadTiming& timing_;

    CURL* curl_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};
    // status_, header_length_ and chunked_ describe the response whose headers are being read, and
    // they are reset at each status line.
    long status_ = 0;
    std::optional<std::uint64_t> header_length_;
    bool chunked_ = false;

    // Set once the 2xx reply is accepted; declared_, the paths, fd_ and last_report_ are
    // meaningful only from then on.
    bool accepted_ = false;
    std::optional<std::uint64_t> declared_;
    fs::path folder_, final_path_, partial_path_;
    Fd fd_;
    std::uint64_t received_ = 0;
    Clock::time_point last_report_{};
    // The reason a callback stopped the transfer, which run reads after curl_easy_perform returns.
    std::optional<std::string> failure_;
};

} // namespace

std::string size_mismatch_text(std::uint64_t received, std::uint64_t declared) {
    return "下载大小不匹配：已读取 " + std::to_string(received) + " 字节，响应声明 " + std::to_string(declared) + " 字节";
}

// An unlisted code such as 299 gives "299 <unknown status code>".
std::string status_text(long code) {
    auto phrase = reason_phrase(code);
    return std::to_string(code) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

Status run_app_download(const PageScriptSink& page, const std::string& url, const std::string& file_name,
                        const std::string& id, const CancelFlag& cancel, const DownloadTiming& timing) {
    AppDownload download(page, url, file_name, id, cancel, timing);
    return download.run();
}

// Success was already reported by run, so only failures and cancels are sent here, with the cancel
// told apart by exact text comparison. The entry is removed in every case, which frees the URL for
// a new fetch.
void run_download_worker(DownloadJob job, DownloadRegistry& registry, const DownloadTiming& timing) {
    auto outcome = run_app_download(job.page, job.url, job.file_name, job.id, job.cancel, timing);
    if (!outcome) {
        const auto text = outcome.error().text();
        if (text == kCancelMarker)
            eval_download_script(job.page, scripts::cancelled(job.id));
        else
            eval_download_script(job.page, scripts::failed(job.id, text));
    }
    registry.unregister_download(job.id);
}

// The thread takes the job and a copy of the timing, but only a reference to the registry, which
// must outlive it. A thread that cannot start is returned as an I/O error, and the job does not
// run.
Status start_download_worker(DownloadJob job, DownloadRegistry& registry, const DownloadTiming& timing) {
    try {
        std::thread([job = std::move(job), &registry, timing]() mutable {
            run_download_worker(std::move(job), registry, timing);
        }).detach();
    } catch (const std::system_error& e) {
        return Error(io_error_text(e.code()));
    }
    return {};
}

} // namespace zerny::downloads
