#pragma once
// `find_servers` and `get_endpoints`: questions to a server before any connection exists. Each
// builds a fresh client and talks over a temporary channel without security; nothing is stored.
#include <asio/awaitable.hpp>
#include <string>

#include "app/state.h"
#include "runtime/result.h"

namespace vellora::opcua {
struct ApplicationDescription;
struct EndpointDescription;
}  // namespace vellora::opcua

namespace vellora::commands {

asio::awaitable<Result<app::Json>> find_servers(app::AppState& state, std::string url);
asio::awaitable<Result<app::Json>> get_endpoints(app::AppState& state, std::string url);

// The page's forms: ServerInfo and EndpointInfo.
app::Json server_info(const opcua::ApplicationDescription& d);
app::Json endpoint_info(const opcua::EndpointDescription& e);

}  // namespace vellora::commands
