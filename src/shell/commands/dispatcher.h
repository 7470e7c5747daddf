// The one handler of every page call of the program's own commands (names not starting "plugin:").
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/webview/page_reply.h"
#include "shell/commands/shell_context.h"

namespace zerny::shell {

// Called on the GTK thread with the label of the calling window ("main" or "remote"). Returns false,
// without answering, when `command` is none of the program's 24 commands (compared exactly); the
// shell then rejects the call, for instance with `unknown_command_message`. Otherwise returns true:
// a synchronous command has been answered, an asynchronous one will be answered by its task on
// `context.executor`. `context` must outlive every task it starts (the program keeps it for the run).
bool dispatch_viewer_command(ShellContext& context, std::string_view window_label, std::string_view command,
                             const nlohmann::json& args, platform::webview::PageReply reply);

// The shell's rejection text for a name that is not a command.
std::string unknown_command_message(std::string_view command);

}  // namespace zerny::shell
