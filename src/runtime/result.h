#pragma once
// Errors as values: a command, a database call or a runtime helper returns either its value or one
// text. Nothing throws across a module boundary.
#include <string>
#include <utility>
#include <variant>

namespace vellora {

struct Error {
  std::string text;
};

// What error() shows of an error: an Error is seen as its text, a richer error type as itself.
template <class E>
struct ErrorView {
  static const E& of(const E& e) { return e; }
};
template <>
struct ErrorView<Error> {
  static const std::string& of(const Error& e) { return e.text; }
};

// A value of T or an error of E. Result<T> below is the common form; a module with errors that
// carry more than a text (the OPC UA stack's status codes) uses its own E.
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  decltype(auto) error() const { return ErrorView<E>::of(std::get<1>(v_)); }
  E take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const { return ErrorView<E>::of(err_); }
  E take_error() && { return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

template <class T>
using Result = BasicResult<T, Error>;

inline Error make_error(std::string text) { return Error{std::move(text)}; }

}  // namespace vellora

// Propagates the error of an expression of type Result<T>; evaluates to the value otherwise.
#define VL_TRY(expr)                                                           \
  ({                                                                           \
    auto vl_try_r = (expr);                                                    \
    if (!vl_try_r.ok()) return std::move(vl_try_r).take_error();               \
    std::move(vl_try_r).value();                                               \
  })

#define VL_TRYV(expr)                                                          \
  do {                                                                         \
    auto vl_try_r = (expr);                                                    \
    if (!vl_try_r.ok()) return std::move(vl_try_r).take_error();               \
  } while (0)
