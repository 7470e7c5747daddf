// The program's one error value: a chain of messages, each layer's own sentence over the text of its
// cause. At a command's boundary the chain becomes one text, outermost first, joined by ": ".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zerny {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    // This error with `sentence` put over it as the new outermost message.
    [[nodiscard]] Error context(std::string sentence) const& {
        Error e;
        e.messages_.reserve(messages_.size() + 1);
        e.messages_.push_back(std::move(sentence));
        e.messages_.insert(e.messages_.end(), messages_.begin(), messages_.end());
        return e;
    }
    [[nodiscard]] Error context(std::string sentence) && {
        messages_.insert(messages_.begin(), std::move(sentence));
        return std::move(*this);
    }

    // All messages, outermost first, joined by ": ".
    [[nodiscard]] std::string text() const;
    // Only the outermost message (what a log line's error={} and a diagnostics item show).
    [[nodiscard]] const std::string& outermost() const;
    [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> messages_;
};

// Either a value or an Error. Functions that can fail return this; nothing throws across layers.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // The error with `sentence` over it, or the value unchanged.
    Result context(std::string sentence) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(sentence));
    }

private:
    std::variant<T, Error> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Ok) {}
    Result(Error error) : error_(std::move(error)) {}

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(!ok()); return *error_; }
    Error&& error() && { assert(!ok()); return std::move(*error_); }
    Result context(std::string sentence) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(sentence));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

} // namespace zerny
