#pragma once
// OPC UA values as the JSON the page shows. One conversion serves read answers, decoded structure
// fields and live values alike, so a value looks the same wherever it appears.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/writer.h"
#include "opcua/types.h"

namespace vellora::convert {

using Json = nlohmann::ordered_json;

// Numbers stay exact (64-bit integers as integers, never through a double; NaN and infinities as
// null); texts for the types JSON has no form for (date-times, node ids, status codes, byte
// strings in Base64, ...); arrays flat whatever their dimensions; a nested variant as its innermost
// value; a data value as {"source_timestamp"?, "status", "value"}.
Json convert_variant_to_json(const opcua::Variant& value);
// An absent value is null.
Json convert_variant_to_json(const std::optional<opcua::Variant>& value);
// The same, written as text: an array's elements one by one, without a tree of them.
void write_variant_json(json::Writer& out, const opcua::Variant& value);
void write_variant_json(json::Writer& out, const std::optional<opcua::Variant>& value);

// The status of a value as the page shows it: the status text, or "Good" when there is no code.
std::string format_value_status(const std::optional<opcua::StatusCode>& status);

// The date-time text of an instant, e.g. "2026-01-02T03:04:05.120+00:00".
std::string format_date_time(opcua::DateTime instant);

}  // namespace vellora::convert
