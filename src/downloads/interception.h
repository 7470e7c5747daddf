// The remote window's download handler: downloads on the host's download routes are fetched by the
// program itself, every other download is left to the web view but steered into the Downloads folder
// under a unique name; both are shown in the remote page's download panel.
#pragma once

#include <memory>

#include "downloads/registry.h"
#include "downloads/remote_page.h"
#include "downloads/timing.h"

namespace zerny::downloads {

// Called on the GTK thread for each event of a download started in the remote window. For a request:
// true lets the web view download to `destination` (which may have been replaced), false drops the
// web view's own download. For a finished download: true.
bool handle_download_event(const std::shared_ptr<RemotePageScripts>& page, DownloadEvent& event);

// The same with the registry and timing given (tests).
bool handle_download_event(const std::shared_ptr<RemotePageScripts>& page, DownloadEvent& event,
                           DownloadRegistry& registry, const DownloadTiming& timing);

} // namespace zerny::downloads
