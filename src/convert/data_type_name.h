#pragma once
#include <string>

#include "opcua/types.h"

namespace vellora::convert {

// The name shown for a data type: the standard's name for the built-in and abstract base types
// (namespace 0, ids 1 to 30: "Boolean" ... "Image"); for a string id outside namespace 0 its text
// (the quoted part of an id like DT_"Motor", as some servers name their structure types); for
// everything else the node id text, e.g. "i=12345" or "ns=2;i=7".
std::string format_data_type_name(const opcua::NodeId& id);

}  // namespace vellora::convert
