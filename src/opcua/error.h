#pragma once
// Errors of the OPC UA stack: a status code and a message. Its text is "{status text}: {message}"
// (just the status text when there is no message). Nothing in the stack throws.
#include <string>
#include <utility>

#include "opcua/status.h"
#include "runtime/result.h"

namespace vellora::opcua {

struct UaError {
  StatusCode status;
  std::string message;
  // The server itself reported the status (an ERR or abort message, a fault or a bad service
  // result), as opposed to a check made here.
  bool from_server = false;
  std::string text() const;
  Error to_error() const { return Error{text()}; }
};

template <class T>
using UaResult = BasicResult<T, UaError>;

}  // namespace vellora::opcua

// The stack's spelling of VL_TRY / VL_TRYV (they work for any BasicResult).
#define UA_TRY(expr) VL_TRY(expr)
#define UA_TRYV(expr) VL_TRYV(expr)
