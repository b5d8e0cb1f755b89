#pragma once
// Random (version 4) UUIDs in lower-case hyphenated text: the ids of connections, monitor groups
// and saved nodes.
#include <string>

namespace vellora::app {

std::string new_uuid_v4();

}  // namespace vellora::app
