#pragma once
// `find_servers` and `get_endpoints`: questions to a server before any connection exists. Each
// builds a fresh client and talks over a temporary channel without security; nothing is stored.
// The decoded answer and the JSON text written from it stay within the client's max_answer_bytes
// together; past it the command fails with "the answer is larger than {cap} MiB".
#include <asio/awaitable.hpp>
#include <string>

#include "app/state.h"
#include "runtime/result.h"

namespace vellora::json {
class Writer;
}

namespace vellora::opcua {
class Client;
struct ApplicationDescription;
struct EndpointDescription;
}  // namespace vellora::opcua

namespace vellora::commands {

asio::awaitable<Result<app::Json>> find_servers(app::AppState& state, std::string url);
asio::awaitable<Result<app::Json>> get_endpoints(app::AppState& state, std::string url);
// The same with a client of the caller's, whose decode limits bound the answer.
asio::awaitable<Result<app::Json>> find_servers(opcua::Client& client, std::string url);
asio::awaitable<Result<app::Json>> get_endpoints(opcua::Client& client, std::string url);

// The page's forms: ServerInfo and EndpointInfo.
void write_server_info(json::Writer& out, const opcua::ApplicationDescription& d);
void write_endpoint_info(json::Writer& out, const opcua::EndpointDescription& e);

}  // namespace vellora::commands
