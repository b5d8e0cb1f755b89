#pragma once
// Errors of the OPC UA stack: a status code and a message. Its text is "{status text}: {message}"
// (just the status text when there is no message). Nothing in the stack throws.
#include <string>
#include <utility>
#include <variant>

#include "opcua/status.h"
#include "runtime/result.h"

namespace vellora::opcua {

struct UaError {
  StatusCode status;
  std::string message;
  std::string text() const;
  Error to_error() const { return Error{text()}; }
};

template <class T>
class [[nodiscard]] UaResult {
 public:
  UaResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  UaResult(UaError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const UaError& error() const { return std::get<1>(v_); }
  UaError take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, UaError> v_;
};

template <>
class [[nodiscard]] UaResult<void> {
 public:
  UaResult() = default;
  UaResult(UaError e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const UaError& error() const { return err_; }
  UaError take_error() && { return std::move(err_); }

 private:
  UaError err_;
  bool failed_ = false;
};

}  // namespace vellora::opcua

// Like VL_TRY for UaResult: propagates the UaError, evaluates to the value otherwise.
#define UA_TRY(expr)                                             \
  ({                                                             \
    auto ua_try_r = (expr);                                      \
    if (!ua_try_r.ok()) return std::move(ua_try_r).take_error(); \
    std::move(ua_try_r).value();                                 \
  })

#define UA_TRYV(expr)                                            \
  do {                                                           \
    auto ua_try_r = (expr);                                      \
    if (!ua_try_r.ok()) return std::move(ua_try_r).take_error(); \
  } while (0)
