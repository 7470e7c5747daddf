// Invitation links "zerny-viewer://connect?c=<pairing code>&n=<name>": checked strictly, answered
// to the pages at once with an event, and connected by a task of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/commands/shell_context.h"

namespace zerny::shell {

inline constexpr std::string_view deep_link_scheme = "zerny-viewer";

// What an accepted link hands to its connect task.
struct DeepLinkRequest {
    std::string pairing_code;
    std::optional<std::string> display_name;
    bool operator==(const DeepLinkRequest&) const = default;
};

// The link's check: the request, or the refusal message the pages are sent.
struct DeepLinkCheck {
    std::optional<DeepLinkRequest> request;
    std::string refusal;
};
// `url` is an absolute URL text; a text that is not one is refused like a wrong scheme.
DeepLinkCheck check_deep_link(std::string_view url);

// Whether a command-line argument is meant as a link: an absolute URL (a scheme and ':'), outer
// blanks and controls aside as the link check reads it.
bool looks_like_url(std::string_view argument);

// On the GTK thread. Accepted: shows "main", sends "viewer-deep-link-start", starts the connect
// task. Refused: sends "viewer-deep-link-error" with the message, nothing else.
void handle_deep_link(ShellContext& context, std::string_view url);

// The links found among command-line arguments (the program's own at start, or a second start's),
// each handled in order; other arguments are passed over.
void handle_deep_link_arguments(ShellContext& context, const std::vector<std::string>& arguments);

// A second start handed its arguments over: "main" is shown, then its links are handled.
void handle_second_instance(ShellContext& context, const std::vector<std::string>& arguments);

// Makes this program the user's handler of `scheme` links (the program's is `deep_link_scheme`).
// Failures are the caller's to ignore.
Status register_deep_link_scheme(std::string_view scheme);

}  // namespace zerny::shell
