// Where the pages of the web view may send requests on this machine: the rule list of WebKit's
// content filter that keeps each host's pages to their own host's proxy. Plain text, no GTK or
// WebKit type, so the rules are tested on their own.
#pragma once

#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace zerny::platform::webview {

// The rule list (WebKit's content-blocker JSON) for the hosts served now. Every request to an
// address of this machine (a loopback address, "localhost" or a name below it, 0.0.0.0 or [::]),
// in any window and from any frame, is blocked, but one to a served host's own proxy port (by its
// name, by 127.0.0.1 or by "localhost") from:
// - a frame that shows that host's page (its own subresources, its own navigations);
// - any frame of a window whose top page is that host's (a window its page opened);
// - any frame of a program page that shows that host (its `page_prefix`: the remote window while it
//   shows that host, including the frames the host's page opens there).
// Addresses outside this machine are left alone. With no host served, nothing of this machine is
// reached.
std::string reach_rules(const std::vector<ServedHost>& hosts);

}  // namespace zerny::platform::webview
