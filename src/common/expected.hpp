/*
 * A value or an error in one std::variant: index 0 holds the value and index 1 the error, so even
 * TextResult<std::string>, where both are std::string, keeps them apart. err() wraps an error in
 * Unexpected, which converts into any Expected whose error type can be built from it. Accessors
 * only assert the state they need. The void form keeps a flag and a default-built error instead.
 */
#pragma once
// A small value-or-error type; failures are values throughout the program.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
struct Unexpected {
  E error;
};

// The decay makes err("no such file") an Unexpected<const char*>; the Expected constructor then
// builds the std::string error from it.
template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Excluding Expected and T keeps this template off the copy, move and plain-value constructors.
  // It lets, say, an Expected<std::string, E> be built from a const char*.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Expected> &&
           !std::is_same_v<std::decay_t<U>, T>) Expected(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Only assert guards the state; with NDEBUG a wrong call reaches std::get, which throws
  // std::bad_variant_access.
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  // Copies the held value, or builds a T from the fallback only when there is none.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default Expected<void, E> is a success, and E must be default-constructible because e_ is
  // built even then.
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : e_(E(std::move(u.error))), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }

  E& error() & {
    assert(!ok_);
    return e_;
  }
  const E& error() const& {
    assert(!ok_);
    return e_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(e_);
  }

 private:
  E e_{};
  bool ok_ = true;
};

// A value, or the text of why there is none: the program's most common result.
template <class T = void>
using TextResult = Expected<T, std::string>;

}  // namespace common
