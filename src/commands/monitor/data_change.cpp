#include "commands/monitor/data_change.h"

#include <fmt/format.h>

#include "convert/value_json.h"
#include "json/writer.h"
#include "opcua/node_id_text.h"

namespace vellora::commands {

namespace {

// The payload with `write_value` writing its value.
template <class WriteValue>
std::string payload_text(const std::string& conn_id, const std::string& node_id,
                         const std::string& status, const opcua::DataValue& value,
                         std::size_t limit, WriteValue write_value) {
  json::Writer out(limit);
  out.begin_object();
  out.member("connection_id", conn_id);
  out.member("node_id", node_id);
  out.key("value");
  write_value(out);
  out.member("status", status);
  out.key("source_timestamp");
  if (value.source_timestamp)
    out.value(convert::format_date_time(*value.source_timestamp));
  else
    out.null();
  out.end_object();
  if (out.too_large()) return {};
  const auto bytes = out.take();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string too_large_value_text(std::size_t limit) {
  if (limit >= std::size_t{1} << 20)
    return fmt::format("the value is larger than {} MiB", limit >> 20);
  return fmt::format("the value is larger than {} bytes", limit);
}

std::string data_change_text(const std::string& conn_id, const std::string& node_id,
                             const opcua::DataValue& value, std::size_t limit) {
  auto text =
      payload_text(conn_id, node_id, convert::format_value_status(value.status), value, limit,
                   [&](json::Writer& out) { convert::write_variant_json(out, value.value); });
  if (!text.empty()) return text;
  // A value past the limit goes without it, and its status says why: the page still learns that
  // the node changed, and no payload is ever cut.
  return payload_text(conn_id, node_id, too_large_value_text(limit), value, json::kMaxTextBytes,
                      [](json::Writer& out) { out.null(); });
}

asio::awaitable<void> wait_for_room(const EventSink& sink) {
  if (sink.room) co_await sink.room();
}

EventSink data_change_sink(const app::Host& host) {
  if (!host.emit_value) return {};
  return {[emit = host.emit_value](std::string key, std::string payload) {
            emit(kDataChangeEvent, std::move(key), std::move(payload));
          },
          host.value_room};
}

void emit_data_change(const EventSink& sink, const std::string& conn_id, const opcua::NodeId& node,
                      const opcua::DataValue& value) {
  if (!sink) return;
  try {
    std::string node_id = opcua::format_node_id(node);
    std::string payload = data_change_text(conn_id, node_id, value);
    if (payload.empty()) return;  // not even its ids fit
    std::string key;
    key.reserve(conn_id.size() + 1 + node_id.size());
    key += conn_id;
    key += '\n';
    key += node_id;
    sink.send(std::move(key), std::move(payload));
  } catch (...) {
    // A value that cannot be sent is lost alone.
  }
}

}  // namespace vellora::commands
