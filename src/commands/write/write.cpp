/*
 * Implements write_values. read_write_entries checks the raw argument, and entry_of then finds
 * each entry's three members. write_values converts each value; entries that convert are sent in
 * one write_within_limits request, and the returned statuses go back to their entries by position.
 * Every entry gets one outcome, either its conversion message or its status text.
 */
#include "commands/write/write.h"

#include <fmt/format.h>

#include <array>

#include "app/live_lookup.h"
#include "commands/browse/node_arg.h"
#include "convert/write_value.h"
#include "opcua/node_ids.h"
#include "opcua/operation_limits.h"
#include "opcua/status.h"

namespace vellora::commands {

namespace {

// Position here is the field index used by the reader callback and entry_of: 0 node_id, 1
// data_type, 2 value.
constexpr std::array<std::string_view, 3> kEntryFields = {"node_id", "data_type", "value"};

struct Entry {
  const app::Json* node_id = nullptr;
  const app::Json* data_type = nullptr;
  const app::Json* value = nullptr;
};

// The members of an entry that read_write_entries has let through, by name or by position.
Entry entry_of(const app::Json& e) {
  Entry out;
  const app::Json** slots[3] = {&out.node_id, &out.data_type, &out.value};
  if (e.is_array()) {
    // Relies on read_write_entries having let through only array entries of three members.
    for (std::size_t i = 0; i < 3; ++i) *slots[i] = &e[i];
    return out;
  }
  // With a repeated member the reader has refused the call already, so the last one is as good.
  for (auto it = e.begin(); it != e.end(); ++it)
    for (std::size_t i = 0; i < 3; ++i)
      if (it.key() == kEntryFields[i]) *slots[i] = &it.value();
  return out;
}

}  // namespace

std::optional<std::string> read_write_entries(const app::JsonDoc& doc, const std::string& pointer,
                                              const app::Json& value) {
  if (!value.is_array()) return app::reader_text::invalid_type(value, "a sequence");
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Stops at the first bad entry; its path is `pointer` with "/" and the index appended.
    auto err = app::read_record(
        doc, fmt::format("{}/{}", pointer, i), value[i], "WriteEntry", kEntryFields,
        [](std::size_t field, const app::Json& v) -> std::optional<std::string> {
          // The value is left to convert_json_to_variant, whose failures are reported per entry.
          if (field == 2) return std::nullopt;  // any JSON value
          auto t = app::read_text(v);
          if (auto* e = std::get_if<app::ReadError>(&t)) return e->text;
          return std::nullopt;
        });
    if (err) return err;
  }
  return std::nullopt;
}

asio::awaitable<Result<app::Json>> write_values(std::shared_ptr<app::AppState> state,
                                                std::string conn_id, app::Json entries) {
  auto session = co_await lookup_session(*state, conn_id);
  if (!session) co_return std::move(session).take_error();

  // One outcome per entry: a conversion message now, or the server's status later.
  std::vector<std::string> outcomes(entries.size());
  std::vector<opcua::WriteValue> values;
  std::vector<std::size_t> written;  // the entry of each value
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry e = entry_of(entries[i]);
    auto variant =
        convert::convert_json_to_variant(e.data_type->get_ref<const std::string&>(), *e.value);
    // A value that does not convert is recorded for its entry and does not stop the others.
    if (!variant) {
      outcomes[i] = variant.error();
      continue;
    }
    auto node = parse_node_id_arg(e.node_id->get<std::string>());
    // An unreadable node id, by contrast, ends the whole call before anything is written.
    if (!node) co_return std::move(node).take_error();
    opcua::WriteValue w;
    w.node_id = std::move(node).value();
    w.attribute_id = opcua::attribute_ids::Value;
    w.value.value = std::move(variant).value();
    values.push_back(std::move(w));
    // written[k] is the entry of values[k]. With three entries where entry 1 fails, written is {0,
    // 2}, and status 1 goes to entry 2.
    written.push_back(i);
  }

  if (!values.empty()) {
    const std::size_t sent = values.size();
    auto statuses = co_await opcua::write_within_limits(session.value(), std::move(values));
    if (!statuses) co_return statuses.error().to_error();
    // Unless the counts are equal, statuses cannot be matched to entries by position.
    if (statuses->size() != sent)
      co_return Error{
          fmt::format("server returned {} statuses for {} writes", statuses->size(), sent)};
    for (std::size_t k = 0; k < sent; ++k)
      outcomes[written[k]] = opcua::status_text((*statuses)[k]);
  }

  app::Json items = app::Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    app::Json item = app::Json::object();
    // The node_id is echoed as sent, one item per entry in request order.
    item["node_id"] = *entry_of(entries[i]).node_id;
    item["status"] = std::move(outcomes[i]);
    items.push_back(std::move(item));
  }
  co_return items;
}

void register_write_commands(app::Dispatcher& d) {
  d.add_record_reader(app::ArgType::Entries, read_write_entries);
  d.add_handler("write_values", [](app::CommandContext& c) {
    return write_values(c.state, c.args.text("connId"), c.args.take_json("entries"));
  });
}

}  // namespace vellora::commands
