// What the pages of the web view may reach on this machine: the content filter built from the hosts
// served now (page_reach.h), in every window's content, and what leaves with a host whose session
// ended (the windows its pages opened, the program frames that show it).
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// Gives a new window's content the filter in force now.
void add_reach_filter(App::Impl& app, WebKitUserContentManager* content);

// The hosts served now (GTK thread): the windows of hosts no longer served close and the program
// frames that show one go blank at once; `in_force` runs once the rules for `hosts` are in every
// window's content (or could not be made, which is logged).
void serve_hosts(App::Impl& app, std::vector<ServedHost> hosts, std::function<void()> in_force);

}  // namespace zerny::platform::webview
