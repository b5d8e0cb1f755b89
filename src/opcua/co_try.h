#pragma once
// UA_TRY for coroutines, which cannot `return`: UA_CO_TRY(auto x, co_await op()) declares (or
// assigns) the value, or co_returns the UaError.
#include "opcua/error.h"

#define UA_CO_CONCAT_(a, b) a##b
#define UA_CO_CONCAT(a, b) UA_CO_CONCAT_(a, b)

#define UA_CO_TRY(target, expr)                                         \
  auto UA_CO_CONCAT(ua_co_r_, __LINE__) = (expr);                       \
  if (!UA_CO_CONCAT(ua_co_r_, __LINE__).ok())                           \
    co_return std::move(UA_CO_CONCAT(ua_co_r_, __LINE__)).take_error(); \
  target = std::move(UA_CO_CONCAT(ua_co_r_, __LINE__)).value()

#define UA_CO_TRYV(expr)                                          \
  do {                                                            \
    auto ua_co_r = (expr);                                        \
    if (!ua_co_r.ok()) co_return std::move(ua_co_r).take_error(); \
  } while (0)
