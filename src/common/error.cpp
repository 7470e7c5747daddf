/*
 * Joins the chain's messages outermost first with ": ", or gives the outermost alone, which is
 * empty for an error built without any.
 */
#include "common/error.h"

namespace zerny {

std::string Error::text() const {
    std::string out;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i) out += ": ";
        out += messages_[i];
    }
    return out;
}

const std::string& Error::outermost() const {
    static const std::string empty;
    return messages_.empty() ? empty : messages_.front();
}

} // namespace zerny
