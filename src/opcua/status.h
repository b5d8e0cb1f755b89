#pragma once
// Status codes: the standard's symbolic names (generated from StatusCode.csv) and the status text
// with its flag suffixes, e.g. "BadNodeIdUnknown" or "Good, Overflow".
#include <string>
#include <string_view>

#include "opcua/generated_status_codes.h"  // namespace status { constexpr StatusCode Good{...}; ... }
#include "opcua/types.h"

namespace vellora::opcua {

// The symbolic name of the code with its low 16 bits (the flags) cleared; empty when the standard's
// table holds no such code.
std::string_view status_name(StatusCode code);

// The name (or "Invalid" for a code the table does not hold), then ", Flag" for each flag bit set:
// StructureChanged, SemanticsChanged, the limit (Low, High, Constant), Overflow, MultiValue,
// ExtraData, Partial and the historian bits (Calculated, Interpolated, Undefined). 0 is "Good".
std::string status_text(StatusCode code);

}  // namespace vellora::opcua
