// The store's own access to the file, for code that already holds config_lock.
#pragma once

#include "store/stored_config.h"

namespace zerny::store::detail {

struct LoadedConfig {
    StoredConfig config;        // the defaults when the file is missing or unusable
    bool present_but_invalid;   // a file is there but could not be read, is too large or is invalid
};

LoadedConfig load_config_unlocked();
// `replaced` is what the load before this save found; an unusable file is kept aside first.
Status save_config_unlocked(const StoredConfig& config, const LoadedConfig& replaced);

} // namespace zerny::store::detail
