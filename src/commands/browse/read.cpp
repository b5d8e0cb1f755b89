/*
 * Reads nine attributes of one node in one request and writes them as node details, and reads the
 * Value attribute of many nodes at once. kAttributes fixes the order of the ReadValueIds, so
 * results are found by position: row 0 is the value, rows 1 and 2 the names, kDataTypeRow and
 * kNodeClassRow the type and the class. Both commands find the session first, decode within the
 * session's answer budget and write through a writer limited to what that budget leaves.
 */
#include "commands/browse/read.h"

#include <fmt/format.h>

#include <array>

#include "app/live_lookup.h"
#include "commands/browse/browse.h"
#include "commands/browse/node_arg.h"
#include "convert/data_type_name.h"
#include "convert/value_json.h"
#include "opcua/node_id_text.h"
#include "opcua/node_ids.h"
#include "opcua/operation_limits.h"
#include "opcua/session.h"

namespace vellora::commands {

using opcua::DataValue;
using opcua::Variant;

namespace {

// One requested attribute: its attribute id and the name written in the attributes list.
struct AttributeRow {
  std::uint32_t id;
  std::string_view name;
};

// The order of the requests, of the results and of the `attributes` list.
constexpr std::array<AttributeRow, 9> kAttributes = {{
    {opcua::attribute_ids::Value, "Value"},
    {opcua::attribute_ids::BrowseName, "BrowseName"},
    {opcua::attribute_ids::DisplayName, "DisplayName"},
    {opcua::attribute_ids::Description, "Description"},
    {opcua::attribute_ids::DataType, "DataType"},
    {opcua::attribute_ids::ValueRank, "ValueRank"},
    {opcua::attribute_ids::ArrayDimensions, "ArrayDimensions"},
    {opcua::attribute_ids::AccessLevel, "AccessLevel"},
    {opcua::attribute_ids::NodeClass, "NodeClass"},
}};
// Positions in kAttributes; they must follow that array if it is reordered.
constexpr std::size_t kDataTypeRow = 4;
constexpr std::size_t kNodeClassRow = 8;

std::string_view text_or_null(const opcua::String& s) { return s.is_null() ? "[null]" : s.view(); }

// The value of result i when it holds a T, else null, which is also the case for a missing result
// or a result with no value.
template <class T>
const T* value_of(const std::vector<DataValue>& r, std::size_t i) {
  if (i >= r.size() || !r[i].value) return nullptr;
  return r[i].value->get_if<T>();
}

std::string node_class_text(const std::vector<DataValue>& r) {
  // A short result list, an absent value or an empty one all give "Unspecified", as
  // node_class_name does for 0.
  if (r.size() <= kNodeClassRow || !r[kNodeClassRow].value || r[kNodeClassRow].value->is_empty())
    return "Unspecified";
  const Variant& v = *r[kNodeClassRow].value;
  // The class may come as Int32 or UInt32, and both go through node_class_name: 2 gives
  // "Variable", while 3, not a single class, gives "Unspecified".
  if (auto* i = v.get_if<opcua::Int32>()) return std::string(node_class_name(*i));
  if (auto* u = v.get_if<opcua::UInt32>()) return std::string(node_class_name(*u));
  // Not a node class at all: say what came instead.
  return fmt::format("unexpected {} value {}", variant_kind_name(v),
                     convert::convert_variant_to_json(v).dump(-1, ' ', false,
                                                              app::Json::error_handler_t::replace));
}

opcua::ReadValueId value_id(opcua::NodeId node, std::uint32_t attribute) {
  opcua::ReadValueId r;
  r.node_id = std::move(node);
  r.attribute_id = attribute;
  return r;
}

}  // namespace

std::string_view variant_kind_name(const Variant& v) {
  // Indexed by the Variant storage's alternative index, so the order must match that of the
  // alternatives; index 6 is Int32.
  static constexpr std::array<std::string_view, 26> kNames = {
      "Empty",         "Boolean",       "SByte",           "Byte",           "Int16",
      "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
      "Float",         "Double",        "String",          "DateTime",       "Guid",
      "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
      "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
      "DiagnosticInfo"};
  const std::size_t i = v.storage().index();
  if (i == Variant::kArrayIndex) return "Array";
  // The reserved built-in ids travel as byte strings.
  if (i == Variant::kUnassignedIndex) return "ByteString";
  return kNames[i];
}

void write_node_details(json::Writer& out, const opcua::NodeId& node,
                        const std::vector<DataValue>& r) {
  // A shorter result list leaves the later attributes out of the list, and with no results at all
  // "value" is written as null.
  const std::size_t n = r.size();
  out.begin_object();
  out.member("node_id", opcua::format_node_id(node));
  auto* browse_name = value_of<opcua::QualifiedName>(r, 1);
  // A missing browse name or one of another kind is written as an empty string; a null name inside
  // it is written as "[null]".
  out.member("browse_name", browse_name ? text_or_null(browse_name->name) : "");
  auto* display_name = value_of<opcua::LocalizedText>(r, 2);
  out.member("display_name", display_name ? text_or_null(display_name->text) : "");
  out.member("node_class", node_class_text(r));
  auto* data_type = value_of<opcua::NodeId>(r, kDataTypeRow);
  out.member("data_type",
             data_type ? convert::format_data_type_name(*data_type) : std::string("BaseDataType"));
  out.key("value");
  if (n > 0)
    convert::write_variant_json(out, r[0].value);
  else
    out.null();
  out.member("value_status", convert::format_value_status(n > 0 ? r[0].status : std::nullopt));
  out.key("attributes");
  out.begin_array();
  // Rows past the results received are skipped, so the list never has more entries than there are
  // results.
  for (std::size_t i = 0; i < kAttributes.size() && i < n; ++i) {
    out.begin_object();
    out.member("name", kAttributes[i].name);
    out.key("value");
    // Only a DataType row holding a NodeId is written as a type name; every other row, and a
    // DataType of another kind, is written as its raw variant.
    if (auto* type = i == kDataTypeRow ? value_of<opcua::NodeId>(r, i) : nullptr)
      out.value(convert::format_data_type_name(*type));
    else
      convert::write_variant_json(out, r[i].value);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

asio::awaitable<Result<app::Json>> read_node(std::shared_ptr<app::AppState> state,
                                             std::string conn_id, std::string node_id) {
  auto target = co_await session_and_node(*state, std::move(conn_id), node_id);
  if (!target) co_return std::move(target).take_error();

  std::vector<opcua::ReadValueId> nodes;
  nodes.reserve(kAttributes.size());
  // Nine ReadValueIds on the same node, in kAttributes order, which write_node_details relies on
  // when it matches results by position.
  for (const auto& a : kAttributes) nodes.push_back(value_id(target->node, a.id));
  auto budget = answer_budget(*target->session);
  auto results = co_await opcua::read_within_limits(target->session, std::move(nodes),
                                                    opcua::TimestampsToReturn::Both, 0, &budget);
  if (!results) co_return call_failure(results.error(), &budget);
  json::Writer out(answer_limit(budget));
  write_node_details(out, target->node, *results);
  co_return answer_within(out, budget);
}

asio::awaitable<Result<app::Json>> read_node_values(std::shared_ptr<app::AppState> state,
                                                    std::string conn_id,
                                                    std::vector<std::string> node_ids) {
  auto session = co_await lookup_session(*state, conn_id);
  if (!session) co_return std::move(session).take_error();

  // Texts that do not parse are left out; the others keep their text as sent.
  std::vector<std::size_t> sent;
  std::vector<opcua::ReadValueId> nodes;
  // sent[k] keeps the index in node_ids of the k-th request, so each answer carries its id as
  // sent: if the first of two ids fails to parse, sent = {1} and the one answer carries the second
  // text.
  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    auto parsed = opcua::parse_node_id(node_ids[i]);
    if (!parsed) continue;
    sent.push_back(i);
    nodes.push_back(value_id(std::move(parsed).value(), opcua::attribute_ids::Value));
  }
  // With no id that parses, nothing is read and the answer is an empty array, not an error.
  if (nodes.empty()) co_return app::Json::array();

  // A node that cannot be read answers its status; the others keep their values.
  auto budget = answer_budget(**session);
  // The session is moved only here, after the budget was taken from it.
  auto read = co_await opcua::read_isolating_failures(std::move(session).value(), std::move(nodes),
                                                      opcua::TimestampsToReturn::Both, 0, &budget);
  if (!read) co_return call_failure(read.error(), &budget);
  const auto* results = &read->values;
  // Results are paired with the parsed ids by position; should fewer come back, the extra ids are
  // left out of the answer.
  const std::size_t paired = std::min(sent.size(), results->size());
  json::Writer out(answer_limit(budget));
  out.begin_array();
  for (std::size_t k = 0; k < paired; ++k) {
    const DataValue& r = (*results)[k];
    out.begin_object();
    out.member("node_id", node_ids[sent[k]]);
    out.key("value");
    convert::write_variant_json(out, r.value);
    out.member("status", convert::format_value_status(r.status));
    out.end_object();
  }
  out.end_array();
  co_return answer_within(out, budget);
}

}  // namespace vellora::commands
