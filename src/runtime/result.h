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

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.text)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Error take_error() && { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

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
