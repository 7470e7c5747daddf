// What the download manager knows of the remote window: a page in which it evaluates scripts. The
// shell implements it over its web view; the downloads never see a GTK or WebKit type.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zerny::downloads {

class RemotePageScripts {
public:
    virtual ~RemotePageScripts() = default;
    // Starts evaluating `script` in the window's top page and returns at once; callable from any
    // thread. A failure is dropped: the panel simply misses that update.
    virtual void evaluate(std::string script) = 0;
};

// The web view asks before it downloads. `url` is the serialised URL; `destination` is the path the
// web view proposes (empty when it proposes none), which the handler may replace.
struct DownloadRequested {
    std::string url;
    std::filesystem::path destination;
};

// The web view's own download has ended.
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> saved_path;
    bool success = false;
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

} // namespace zerny::downloads
