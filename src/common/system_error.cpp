/*
 * Turns errno values and error codes into text, giving cancelled Asio operations one fixed
 * wording.
 */
#include "common/system_error.h"

#include <asio/error.hpp>

namespace zerny {

std::string system_error_text(int err) { return std::system_category().message(err); }

std::string system_error_text(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return "operation cancelled";
    return ec.message();
}

}  // namespace zerny
