// Value-or-error return type shared by every library of the agent.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err(E) -> Err<E>;

// Builds the error side of a Result: `return fail(MyError::kX);`.
template <typename E>
[[nodiscard]] Err<std::decay_t<E>> fail(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

// The error side of a Result whose error is a message.
[[nodiscard]] inline Err<std::string> fail_text(std::string_view text) { return Err<std::string>{std::string(text)}; }

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <typename G>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Result without a value.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <typename E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  template <typename G>
  Status(Err<G> e) : has_error_(true), error_(E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(has_error_); return error_; }
  E&& error() && { assert(has_error_); return std::move(error_); }

 private:
  bool has_error_ = false;
  E error_{};
};

}  // namespace ostrel
