#pragma once
// write_values: typed values from the page into the Value attributes of nodes.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// Checks the `entries` argument: an array of WriteEntry records (node_id, data_type, value), each
// an object with those members or an array of three. Answers the reader's text or nothing.
std::optional<std::string> read_write_entries(const app::JsonDoc& doc, const std::string& pointer,
                                              const app::Json& value);

// `entries` as the page sent it (already checked by read_write_entries): numbers exactly as
// written, so 64-bit integers arrive whole.
asio::awaitable<Result<app::Json>> write_values(std::shared_ptr<app::AppState> state,
                                                std::string conn_id, app::Json entries);

void register_write_commands(app::Dispatcher& d);

}  // namespace vellora::commands
