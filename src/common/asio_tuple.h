// The completion token for an Asio operation awaited without exceptions: the coroutine gets the
// error code (and the result) as a tuple and decides itself what a failure means.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace zerny {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace zerny
