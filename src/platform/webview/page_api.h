// The script every program page gets at document start: `window.__ZERNY__` (invoke, event.listen)
// and the title bars' drag areas. The per-run secret lives only inside its closure, so a frame of
// another origin can reach the message handler but cannot make a call that the native side accepts.
#pragma once

#include <string>
#include <string_view>

namespace zerny::platform::webview {

// Name of the native message handler and of the page function the events are handed to.
inline constexpr std::string_view bridge_handler_name = "zerny";
inline constexpr std::string_view event_entry_name = "__ZERNY_EVENT__";

// The page API script with `secret` built in.
std::string page_api_script(std::string_view secret);

// The script that hands one event (name and payload as JSON texts) to the page's listeners.
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json);

}  // namespace zerny::platform::webview
