#include "commands/monitor/data_change.h"

#include "convert/value_json.h"
#include "opcua/node_id_text.h"

namespace vellora::commands {

app::Json to_json(const DataChangeEvent& e) {
  app::Json j = app::Json::object();
  j["connection_id"] = e.connection_id;
  j["node_id"] = e.node_id;
  j["value"] = e.value;
  j["status"] = e.status;
  j["source_timestamp"] = e.source_timestamp ? app::Json(*e.source_timestamp) : app::Json(nullptr);
  return j;
}

DataChangeEvent data_change_event(const std::string& conn_id, const opcua::NodeId& node,
                                  const opcua::DataValue& value) {
  DataChangeEvent e;
  e.connection_id = conn_id;
  e.node_id = opcua::format_node_id(node);
  e.value = convert::convert_variant_to_json(value.value);
  e.status = convert::format_value_status(value.status);
  if (value.source_timestamp)
    e.source_timestamp = convert::format_date_time(*value.source_timestamp);
  return e;
}

void emit_data_change(const EventSink& sink, const DataChangeEvent& event) {
  if (!sink) return;
  try {
    sink(kDataChangeEvent, to_json(event));
  } catch (...) {
    // A value that cannot be sent is lost alone.
  }
}

}  // namespace vellora::commands
