// The answer to one page call, in a header of its own: the program's command code answers with it
// without depending on the rest of the web view.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace zerny::platform::webview {

// Exactly one of the two is called, once, from any thread; the web view carries it to the page's
// thread. The result keeps its keys in the order they were written, so the page sees each record's
// fields in its documented order.
struct PageReply {
    std::function<void(nlohmann::ordered_json result)> resolve;
    std::function<void(std::string message)> reject;
};

}  // namespace zerny::platform::webview
