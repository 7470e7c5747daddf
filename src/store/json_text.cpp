/*
 * Dumps a JSON value compactly, replacing invalid UTF-8 rather than throwing.
 */
#include "store/json_text.h"

namespace zerny::store {

std::string to_compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace zerny::store
