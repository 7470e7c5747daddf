// What the download manager knows of the remote window: where its panel scripts go. The shell makes
// it over its windows; the downloads never see a window, a GTK or a WebKit type.
#pragma once

#include <functional>
#include <string>

namespace zerny::downloads {

// Starts evaluating the script in the window's top page and returns at once; callable from any
// thread. A failure is dropped: the panel simply misses that update.
using PageScriptSink = std::function<void(std::string script)>;

} // namespace zerny::downloads
