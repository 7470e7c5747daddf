// The one way an error of the system becomes text.
#pragma once

#include <string>
#include <system_error>

namespace zerny {

// The system's message for an errno value, e.g. "No such file or directory".
std::string system_error_text(int err);

// The message of an error code: "operation cancelled" for a cancelled operation (the text of every
// cancelled wait of the program), else its category's message (the system's for a system error).
std::string system_error_text(const std::error_code& ec);

}  // namespace zerny
