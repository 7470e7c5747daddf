// The store's own access to the file, for code that already holds config_lock.
#pragma once

#include "store/stored_config.h"

namespace zerny::store::detail {

struct LoadedConfig {
    StoredConfig config;        // the defaults when the file is missing or unusable
    bool present_but_invalid;   // a file is there but could not be read or is invalid
};

LoadedConfig load_config_unlocked();
Status save_config_unlocked(const StoredConfig& config);

} // namespace zerny::store::detail
