/*
 * Produces the display name of a data type node id. Namespace 0 numeric ids 1 to 30 come from a
 * fixed name table. String ids in other namespaces are shown as their text, or only the quoted
 * part for the DT_"..." form. Everything else falls back to format_node_id.
 */
#include "convert/data_type_name.h"

#include <array>
#include <string_view>

#include "opcua/node_id_text.h"

namespace vellora::convert {
namespace {

// Indexed by the numeric id; 0 is not a type.
// clang-format off
constexpr std::array<std::string_view, 31> kBaseTypeNames = {
    "",
    "Boolean",       "SByte",         "Byte",           "Int16",         "UInt16",
    "Int32",         "UInt32",        "Int64",          "UInt64",        "Float",
    "Double",        "String",        "DateTime",       "Guid",          "ByteString",
    "XmlElement",    "NodeId",        "ExpandedNodeId", "StatusCode",    "QualifiedName",
    "LocalizedText", "Structure",     "DataValue",      "BaseDataType",  "DiagnosticInfo",
    "Number",        "Integer",       "UInteger",       "Enumeration",   "Image",
};
// clang-format on

// DT_"Name"... names the type Name; anything else is shown as it stands.
std::string_view quoted_type_name(std::string_view id) {
  constexpr std::string_view kPrefix = "DT_\"";
  if (id.substr(0, kPrefix.size()) != kPrefix) return id;
  const size_t close = id.find('"', kPrefix.size());
  // Without a closing quote the whole id text is shown.
  if (close == std::string_view::npos) return id;
  return id.substr(kPrefix.size(), close - kPrefix.size());
}

}  // namespace

std::string format_data_type_name(const opcua::NodeId& id) {
  if (id.namespace_index == 0) {
    // Zero and ids from 31 on are left to the fallback, e.g. ns=0;i=31 is shown as node id text.
    if (id.is_numeric() && id.numeric() >= 1 && id.numeric() < kBaseTypeNames.size()) {
      return std::string(kBaseTypeNames[id.numeric()]);
    }
  } else if (const opcua::String* text = id.string_id()) {
    // A null string id is shown as "[null]". ns=2;s=DT_"Motor" gives Motor.
    return std::string(quoted_type_name(text->is_null() ? "[null]" : text->view()));
  }
  return opcua::format_node_id(id);
}

}  // namespace vellora::convert
