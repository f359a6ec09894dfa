// Result<T>: the value of a fallible operation, or the message that says why it
// failed. Every module returns errors this way; exceptions never leave a module.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace vtr {

// The failing side of a Result, built with Err(...).
template <class E>
struct Unexpected {
    E error;
};

// Decaying the type makes the failure own its error: an lvalue is copied in, an rvalue moved.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& error) {
    return {std::forward<E>(error)};
}
// A string literal picks this overload, since a non-template wins the tie, so the failure holds a
// std::string and not a pointer. `message` must not be null.
inline Unexpected<std::string> Err(const char* message) { return {std::string(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // The slot is chosen by index and not by type, so T and E may be the same, as in
    // Result<std::string>.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Builds T from whatever it can be constructed from: returning "abc" as a Result<std::string>
    // is a success, and a failure needs an Unexpected. Result itself is excluded so that copying a
    // non-const Result still reaches the copy constructor.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <class F>
    Result(Unexpected<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: with NDEBUG the assert is gone and std::get throws
    // std::bad_variant_access.
    T& value() & { assert(ok() && "value() of a failed Result"); return std::get<0>(state_); }
    const T& value() const& { assert(ok() && "value() of a failed Result"); return std::get<0>(state_); }
    T&& value() && { assert(ok() && "value() of a failed Result"); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok() && "error() of a successful Result"); return std::get<1>(state_); }
    const E& error() const& { assert(!ok() && "error() of a successful Result"); return std::get<1>(state_); }
    E&& error() && { assert(!ok() && "error() of a successful Result"); return std::get<1>(std::move(state_)); }

    // The error as a failure of any other Result type, for passing it on.
    Unexpected<E> failure() const& { return {error()}; }
    Unexpected<E> failure() && { return {std::move(*this).error()}; }

private:
    std::variant<T, E> state_;
};

// std::variant cannot hold void, so success is stored as the absence of an error, and `return {};`
// reports it.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F>
    Result(Unexpected<F> failure) : error_(std::in_place, E(std::move(failure.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    // Unlike std::get on a variant, dereferencing an empty optional is unchecked, so ok() must be
    // false before this call.
    E& error() & { assert(failed_ && "error() of a successful Result"); return *error_; }
    const E& error() const& { assert(failed_ && "error() of a successful Result"); return *error_; }
    E&& error() && { assert(failed_ && "error() of a successful Result"); return std::move(*error_); }

    Unexpected<E> failure() const& { return {error()}; }
    Unexpected<E> failure() && { return {std::move(*this).error()}; }

private:
    std::optional<E> error_;
    // Set along with error_; moving the error out leaves it true, so ok() still answers false.
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vtr
