// The UTF-8 helpers under the name the download file names still use; they live in common/utf8.h.
#pragma once

#include "common/utf8.h"

namespace zerny::store {
namespace utf8 = zerny::utf8;
}  // namespace zerny::store
