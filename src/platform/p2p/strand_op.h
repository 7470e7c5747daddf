// Awaitable operations that run on a connection's strand and complete on the caller's executor,
// with Asio's per-operation cancellation.
//
// `on_strand<T>(strand, start)` runs `start(Completion<T>)` on the strand: at once when the caller
// already runs there (the proxy's copy loops), else by a post. The operation either
// completes at once or keeps the Completion and calls it later; while it waits it may register
// what to do when the caller cancels. A Completion that is dropped without being called completes
// with "operation abandoned", so no awaiting coroutine is ever left hanging.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>

#include "common/error.h"

namespace zerny::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

template <typename T>
struct Abandoned {
    static T value() { return T(Error("operation abandoned")); }
};

template <typename T>
struct OpState {
    std::function<void(T)> resume;    // hands the value to the awaiting coroutine
    std::function<void()> on_cancel;  // strand only
    bool done = false;                // strand only
    bool cancel_requested = false;    // strand only: cancelled before on_cancel was registered
    ~OpState() {
        if (!done && resume) resume(Abandoned<T>::value());
    }
};

template <typename T>
class Completion {
public:
    Completion() = default;
    explicit Completion(std::shared_ptr<OpState<T>> s) : s_(std::move(s)) {}

    explicit operator bool() const { return s_ && !s_->done; }
    void operator()(T value) {
        if (!s_ || s_->done) return;
        auto s = std::move(s_);
        s->done = true;
        s->on_cancel = nullptr;
        auto resume = std::move(s->resume);
        s->resume = nullptr;
        resume(std::move(value));
    }
    // What to do, on the strand, when the caller cancels while this operation waits.
    void on_cancel(std::function<void()> f) {
        if (!s_ || s_->done) return;
        if (s_->cancel_requested) {
            f();
            return;
        }
        s_->on_cancel = std::move(f);
    }

private:
    std::shared_ptr<OpState<T>> s_;
};

inline Error cancelled_error() { return Error("operation cancelled"); }

// Not a coroutine itself (GCC 12 mishandles temporaries inside co_await expressions): callers
// build `start` as a named variable and await the result.
template <typename T, typename Start>
asio::awaitable<T> on_strand(Strand strand, Start start) {
    auto initiation = [strand](auto handler, Start start) mutable {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto state = std::make_shared<OpState<T>>();
            auto h = std::make_shared<Handler>(std::move(handler));
            // Completion is always a post: a caller on the strand itself must not resume inside the
            // connection's call stack (its next operation would find the connection mid-change).
            state->resume = [h](T value) mutable {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h, value = std::move(value)]() mutable { std::move (*h)(std::move(value)); });
            };
            if (slot.is_connected()) {
                slot.assign([strand, weak = std::weak_ptr<OpState<T>>(state)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    asio::post(strand, [weak] {
                        auto s = weak.lock();
                        if (!s || s->done) return;
                        if (!s->on_cancel) {
                            s->cancel_requested = true;
                            return;
                        }
                        auto f = std::move(s->on_cancel);
                        s->on_cancel = nullptr;
                        f();
                    });
                });
            }
            if (strand.running_in_this_thread()) {
                start(Completion<T>(std::move(state)));
                return;
            }
            asio::post(strand, [state = std::move(state), start = std::move(start)]() mutable {
                start(Completion<T>(std::move(state)));
            });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation), asio::use_awaitable,
                                                                         std::move(start));
}

}  // namespace zerny::p2p::detail
