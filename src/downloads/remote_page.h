// What the download manager knows of the remote window: a page in which it evaluates scripts. The
// shell implements it over its web view; the downloads never see a GTK or WebKit type.
#pragma once

#include <string>

namespace zerny::downloads {

class RemotePageScripts {
public:
    virtual ~RemotePageScripts() = default;
    // Starts evaluating `script` in the window's top page and returns at once; callable from any
    // thread. A failure is dropped: the panel simply misses that update.
    virtual void evaluate(std::string script) = 0;
};

} // namespace zerny::downloads
