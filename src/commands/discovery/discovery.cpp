#include "commands/discovery/discovery.h"

#include "commands/connection/client.h"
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

template <class Ask, class Convert>
asio::awaitable<Result<Json>> ask(app::AppState& state, std::string url, Ask request,
                                  Convert convert) {
  auto client = build_client(state.pki_dir, state.settings.get());
  if (!client) co_return std::move(client).take_error();
  auto answer = co_await request(*client.value(), std::move(url));
  if (!answer) co_return answer.error().to_error();
  Json out = Json::array();
  for (const auto& item : *answer) out.push_back(convert(item));
  co_return out;
}

}  // namespace

Json server_info(const opcua::ApplicationDescription& d) {
  Json urls = Json::array();
  for (const auto& u : d.discovery_urls) urls.push_back(text_of(u));
  return Json{{"application_uri", text_of(d.application_uri)},
              {"product_uri", text_of(d.product_uri)},
              {"application_name", text_of(d.application_name.text)},
              {"application_type", application_type_name(d.application_type)},
              {"discovery_urls", std::move(urls)}};
}

Json endpoint_info(const opcua::EndpointDescription& e) {
  return Json{{"endpoint_url", text_of(e.endpoint_url)},
              {"security_policy", text_of(e.security_policy_uri)},
              {"security_mode", std::string(opcua::security_mode_name(e.security_mode))},
              {"server", server_info(e.server)}};
}

asio::awaitable<Result<Json>> find_servers(app::AppState& state, std::string url) {
  co_return co_await ask(
      state, std::move(url),
      [](opcua::Client& c, std::string u) { return c.find_servers(std::move(u)); },
      [](const opcua::ApplicationDescription& d) { return server_info(d); });
}

asio::awaitable<Result<Json>> get_endpoints(app::AppState& state, std::string url) {
  co_return co_await ask(
      state, std::move(url),
      [](opcua::Client& c, std::string u) { return c.get_endpoints(std::move(u)); },
      [](const opcua::EndpointDescription& e) { return endpoint_info(e); });
}

}  // namespace vellora::commands
