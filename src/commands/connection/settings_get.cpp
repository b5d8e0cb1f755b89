/*
 * Answers the settings held in memory. It also registers, for every Settings argument, a reader
 * that checks it with the same parser set_connection_settings_command uses, answering the error
 * text or nothing.
 */
#include "commands/connection/settings_get.h"

namespace vellora::commands {

asio::awaitable<Result<app::Json>> get_connection_settings(std::shared_ptr<app::AppState> state) {
  co_return app::to_json(state->settings.get());
}

void register_get_connection_settings(app::Dispatcher& d) {
  d.add_handler("get_connection_settings",
                [](app::CommandContext& c) { return get_connection_settings(c.state); });
  d.add_record_reader(app::ArgType::Settings,
                      [](const app::JsonDoc& doc, const std::string& pointer,
                         const app::Json& value) -> std::optional<std::string> {
                        auto r = app::read_connection_settings(doc, pointer, value);
                        // The parsed record is dropped here; only whether it parses matters.
                        if (!r.ok()) return r.error();
                        return std::nullopt;
                      });
}

}  // namespace vellora::commands
