/*
 * Implements the shared async primitives: cancellation signals, a single-holder async lock, and
 * task spawning with abort and failure logging. A CancelSignal's state holds a fired flag and a
 * list of one-slot channels, one per pending wait; fire sets the flag and wakes every listed
 * channel. AsyncLock treats a full one-slot channel as held: lock() sends into it, and the Guard's
 * unlock receives from it. spawn_task puts each task on a fresh strand and binds a cancellation
 * signal that abort emits on that strand. Both spawners log escaping exceptions, except the
 * operation_aborted an abort produces.
 */
#include "session/async.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>

#include "common/outside_text.h"
#include "store/log.h"

namespace zerny::session {

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::fire() const {
    std::list<std::shared_ptr<WakeChannel>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->fired = true;
        // Waiters are swapped out so the sends below happen outside the mutex, and the flag is set
        // first so any later wait returns at once.
        waiters.swap(state_->waiters);
    }
    // Each channel is a waiter's own and has one free slot, so try_send never blocks.
    for (auto& w : waiters) w->try_send(asio::error_code{}, true);
}

bool CancelSignal::fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

asio::awaitable<void> CancelSignal::wait() const {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<WakeChannel>(executor, 1);
    std::list<std::shared_ptr<WakeChannel>>::iterator it;
    {
        std::lock_guard lock(state_->mutex);
        // Checked under the mutex fire takes, so a wait can never register after fire has emptied
        // the list and then miss its wake.
        if (state_->fired) co_return;
        it = state_->waiters.insert(state_->waiters.end(), channel);
    }
    auto state = state_;
    // Removes the channel however the receive ends, including by cancellation, so waiters do not
    // pile up; after a fire the channel is already gone and remove finds nothing.
    struct Unregister {
        std::shared_ptr<State> state;
        std::shared_ptr<WakeChannel> channel;
        ~Unregister() {
            std::lock_guard lock(state->mutex);
            state->waiters.remove(channel);
        }
    } unregister{state, channel};
    co_await channel->async_receive(asio::use_awaitable);
}

AsyncLock::AsyncLock(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    // Suspends while the slot is full (another holder); a cancelled send leaves the slot
    // untouched, so nothing is held.
    co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        // Releases whatever this guard held before taking over the other's lock.
        unlock();
        lock_ = o.lock_;
        o.lock_ = nullptr;
    }
    return *this;
}

void AsyncLock::Guard::unlock() {
    if (!lock_) return;
    // Empties the slot, letting one waiting sender through.
    lock_->slot_.try_receive([](asio::error_code, bool) {});
    lock_ = nullptr;
}

void TaskHandle::abort() const {
    if (!state_) return;
    auto state = state_;
    // Cancellation signals are not thread-safe: emit on the task's own strand.
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
}

namespace {

void log_task_exception(std::string_view name, std::exception_ptr error) {
    if (!error) return;
    std::string what;
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        // An aborted task ends at its next wait with this; that is how it is meant to end.
        if (e.code() == asio::error::operation_aborted) return;
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    store::append_log_line("task_failed task=" + std::string(name) + " error=" + outside_text(what));
}

}  // namespace

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view name) {
    TaskHandle handle;
    // The strand is unwrapped so the new task gets a strand of its own rather than sharing the
    // caller's.
    handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(base_executor(executor)));
    auto state = handle.state_;
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, name = std::string(name)](std::exception_ptr e) {
                                                    log_task_exception(name, e);
                                                }));
    return handle;
}

void spawn_on(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view name) {
    asio::co_spawn(executor, std::move(task),
                   [name = std::string(name)](std::exception_ptr e) { log_task_exception(name, e); });
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor();
    // Any other executor, including an unwrapped one, is returned unchanged.
    return ex;
}

} // namespace zerny::session
