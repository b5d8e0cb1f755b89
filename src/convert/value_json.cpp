/*
 * Converts OPC UA Variants to the JSON values the page shows, with one visitor over the variant's
 * storage handling every scalar kind. convert_variant_to_json builds a JSON tree.
 * write_variant_json streams the same scalar conversions element by element into a json::Writer.
 * Both first unwrap nested variants to the innermost one and turn arrays into flat JSON arrays,
 * converting each element recursively. Composite types become texts or a small object: qualified
 * names, extension objects, and data values with their status and timestamp.
 */
#include "convert/value_json.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <type_traits>

#include "convert/byte_preview.h"
#include "convert/data_type_name.h"
#include "convert/date_time.h"
#include "opcua/node_id_text.h"
#include "opcua/status.h"

namespace vellora::convert {
namespace {

using namespace opcua;

// A null String shows as "[null]", so it can be told apart from an empty one, which shows as empty
// text.
constexpr std::string_view kNullText = "[null]";

std::string_view text_or_null_marker(const String& s) { return s.is_null() ? kNullText : s.view(); }

Json double_json(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

Json qualified_name_json(const QualifiedName& name) {
  // A name in namespace 0 is shown bare. Any other name gets its namespace as a prefix, e.g.
  // namespace 2 and "Speed" become "2:Speed".
  if (name.namespace_index == 0) return Json(text_or_null_marker(name.name));
  return Json(fmt::format("{}:{}", name.namespace_index, text_or_null_marker(name.name)));
}

// There are three cases: a decoded body shows its type name; no body shows "<extension object>";
// an undecoded body shows its encoding id's name and a byte preview.
std::string extension_object_text(const ExtensionObject& object) {
  if (object.is_decoded()) return fmt::format("<{}>", format_data_type_name(object.data_type_id()));
  if (!object.has_body()) return "<extension object>";
  // A body of a type the stack does not know: show where it came from and what it holds.
  return fmt::format("<{}> {}", format_data_type_name(object.encoding_id),
                     format_byte_preview(object.body.bytes()));
}

Json data_value_json(const DataValue& value) {
  // Members in ascending order of their names, the order every object of this conversion keeps.
  Json out = Json::object();
  // source_timestamp is added only when present. A missing status shows as "Good" through
  // format_value_status.
  if (value.source_timestamp) out["source_timestamp"] = format_date_time(*value.source_timestamp);
  out["status"] = format_value_status(value.status);
  out["value"] = convert_variant_to_json(value.value);
  return out;
}

template <class T>
Json boxed_json(const Box<T>& box, Json (*convert)(const T&)) {
  // An empty box becomes null.
  return box ? convert(*box) : Json(nullptr);
}

Json scalar_json(const Variant& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Boolean> || std::is_integral_v<T>) {
          return v;  // exact: nlohmann keeps int64 and uint64 apart from double
        } else if constexpr (std::is_floating_point_v<T>) {
          return double_json(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, String>) {
          return text_or_null_marker(v);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return format_date_time(v);
        } else if constexpr (std::is_same_v<T, Guid>) {
          return format_guid(v);
        } else if constexpr (std::is_same_v<T, StatusCode>) {
          return status_text(v);
        } else if constexpr (std::is_same_v<T, ByteString>) {
          // Byte strings become Base64 here, whereas structure_body shows ByteString fields in
          // hexadecimal.
          return base64_encode(v.bytes());
        } else if constexpr (std::is_same_v<T, XmlElement>) {
          return "<xml element>";
        } else if constexpr (std::is_same_v<T, Box<NodeId>>) {
          return boxed_json<NodeId>(v, [](const NodeId& id) { return Json(format_node_id(id)); });
        } else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) {
          return boxed_json<ExpandedNodeId>(
              v, [](const ExpandedNodeId& id) { return Json(format_expanded_node_id(id)); });
        } else if constexpr (std::is_same_v<T, Box<QualifiedName>>) {
          return boxed_json<QualifiedName>(v, qualified_name_json);
        } else if constexpr (std::is_same_v<T, Box<LocalizedText>>) {
          return boxed_json<LocalizedText>(
              v, [](const LocalizedText& t) { return Json(text_or_null_marker(t.text)); });
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) {
          return boxed_json<ExtensionObject>(
              v, [](const ExtensionObject& o) { return Json(extension_object_text(o)); });
        } else if constexpr (std::is_same_v<T, Box<DataValue>>) {
          return boxed_json<DataValue>(v, data_value_json);
        } else if constexpr (std::is_same_v<T, Box<DiagnosticInfo>>) {
          return "<diagnostic info>";
        } else if constexpr (std::is_same_v<T, Box<UnassignedTypeValue>>) {
          // Reserved built-in type ids carry opaque bytes; show them as a byte string.
          return boxed_json<UnassignedTypeValue>(
              v, [](const UnassignedTypeValue& u) { return Json(base64_encode(u.bytes.bytes())); });
        } else {
          // Nested variants and arrays are unwrapped before this point; only an empty box is left.
          static_assert(std::is_same_v<T, Box<Variant>> || std::is_same_v<T, Box<VariantArray>>);
          return nullptr;
        }
      },
      value.storage());
}

// A variant inside a variant shows as the innermost one, however deep.
const Variant& innermost(const Variant& value) {
  // For example, Variant(Variant(Variant(5))) ends at the variant holding 5.
  const Variant* v = &value;
  while (const Variant* inner = v->get_if<Variant>()) v = inner;
  return *v;
}

}  // namespace

Json convert_variant_to_json(const Variant& value) {
  const Variant* v = &innermost(value);
  if (v->is_array()) {
    const VariantArray* array = v->array();
    Json out = Json::array();
    // An array variant with no element storage becomes [].
    if (!array) return out;
    out.get_ref<Json::array_t&>().reserve(array->elements.size());
    // The elements are stored flat in order whatever the dimensions, so the JSON array is too.
    for (const Variant& element : array->elements) out.push_back(convert_variant_to_json(element));
    return out;
  }
  return scalar_json(*v);
}

Json convert_variant_to_json(const std::optional<Variant>& value) {
  return value ? convert_variant_to_json(*value) : Json(nullptr);
}

void write_variant_json(json::Writer& out, const Variant& value) {
  // Scalars still go through scalar_json. Only arrays are streamed, and a missing element store
  // writes [].
  const Variant& v = innermost(value);
  if (!v.is_array()) {
    out.value(scalar_json(v));
    return;
  }
  out.begin_array();
  if (const VariantArray* array = v.array())
    for (const Variant& element : array->elements) write_variant_json(out, element);
  out.end_array();
}

void write_variant_json(json::Writer& out, const std::optional<Variant>& value) {
  if (value)
    write_variant_json(out, *value);
  else
    out.null();
}

std::string format_value_status(const std::optional<StatusCode>& status) {
  // A value with no status code counts as Good.
  return status ? status_text(*status) : std::string("Good");
}

// This keeps the full fraction and the "+00:00" offset of format_date_time_ticks.
std::string format_date_time(DateTime instant) { return format_date_time_ticks(instant.ticks); }

}  // namespace vellora::convert
