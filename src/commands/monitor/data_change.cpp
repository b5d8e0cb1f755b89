#include "commands/monitor/data_change.h"

#include "convert/value_json.h"
#include "json/writer.h"
#include "opcua/node_id_text.h"

namespace vellora::commands {

std::string data_change_text(const std::string& conn_id, const std::string& node_id,
                             const opcua::DataValue& value) {
  json::Writer out;
  out.begin_object();
  out.member("connection_id", conn_id);
  out.member("node_id", node_id);
  out.key("value");
  convert::write_variant_json(out, value.value);
  out.member("status", convert::format_value_status(value.status));
  out.key("source_timestamp");
  if (value.source_timestamp)
    out.value(convert::format_date_time(*value.source_timestamp));
  else
    out.null();
  out.end_object();
  const auto bytes = out.take();
  return std::string(bytes.begin(), bytes.end());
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
