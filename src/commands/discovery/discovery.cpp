#include "commands/discovery/discovery.h"

#include "commands/browse/node_arg.h"
#include "commands/connection/client.h"
#include "json/writer.h"
#include "opcua/client.h"
#include "opcua/structures.h"

namespace vellora::commands {

using app::Json;

namespace {

std::string text_of(const opcua::String& s) {
  return s.is_null() ? "[null]" : std::string(s.view());
}

std::string application_type_name(opcua::ApplicationType t) {
  switch (t) {
    case opcua::ApplicationType::Server:
      return "Server";
    case opcua::ApplicationType::Client:
      return "Client";
    case opcua::ApplicationType::ClientAndServer:
      return "ClientAndServer";
    case opcua::ApplicationType::DiscoveryServer:
      return "DiscoveryServer";
  }
  return std::to_string(static_cast<std::int32_t>(t));
}

// Asks with `client` and writes each item of the answer with `write`. The decoded answer and the
// text written from it together stay within the client's max_answer_bytes, as a browse's do.
template <class Ask, class Write>
asio::awaitable<Result<Json>> ask(opcua::Client& client, std::string url, Ask request,
                                  Write write) {
  opcua::AnswerBudget budget(client.config().decode_limits.max_answer_bytes);
  auto answer = co_await request(client, std::move(url), &budget);
  if (!answer) co_return call_failure(answer.error(), &budget);
  json::Writer out(answer_limit(budget));
  out.begin_array();
  for (const auto& item : *answer) write(out, item);
  out.end_array();
  co_return answer_within(out, budget);
}

template <class Ask, class Write>
asio::awaitable<Result<Json>> ask(app::AppState& state, std::string url, Ask request, Write write) {
  auto client = build_client(state.pki_dir, state.settings.get());
  if (!client) co_return std::move(client).take_error();
  co_return co_await ask(*client.value(), std::move(url), request, write);
}

auto ask_servers = [](opcua::Client& c, std::string u, opcua::AnswerBudget* budget) {
  return c.find_servers(std::move(u), budget);
};
auto ask_endpoints = [](opcua::Client& c, std::string u, opcua::AnswerBudget* budget) {
  return c.get_endpoints(std::move(u), budget);
};

}  // namespace

void write_server_info(json::Writer& out, const opcua::ApplicationDescription& d) {
  out.begin_object();
  out.member("application_uri", text_of(d.application_uri));
  out.member("product_uri", text_of(d.product_uri));
  out.member("application_name", text_of(d.application_name.text));
  out.member("application_type", application_type_name(d.application_type));
  out.key("discovery_urls");
  out.begin_array();
  for (const auto& u : d.discovery_urls) out.value(text_of(u));
  out.end_array();
  out.end_object();
}

void write_endpoint_info(json::Writer& out, const opcua::EndpointDescription& e) {
  out.begin_object();
  out.member("endpoint_url", text_of(e.endpoint_url));
  out.member("security_policy", text_of(e.security_policy_uri));
  out.member("security_mode", opcua::security_mode_name(e.security_mode));
  out.key("server");
  write_server_info(out, e.server);
  out.end_object();
}

asio::awaitable<Result<Json>> find_servers(app::AppState& state, std::string url) {
  co_return co_await ask(state, std::move(url), ask_servers, write_server_info);
}

asio::awaitable<Result<Json>> get_endpoints(app::AppState& state, std::string url) {
  co_return co_await ask(state, std::move(url), ask_endpoints, write_endpoint_info);
}

asio::awaitable<Result<Json>> find_servers(opcua::Client& client, std::string url) {
  co_return co_await ask(client, std::move(url), ask_servers, write_server_info);
}

asio::awaitable<Result<Json>> get_endpoints(opcua::Client& client, std::string url) {
  co_return co_await ask(client, std::move(url), ask_endpoints, write_endpoint_info);
}

}  // namespace vellora::commands
