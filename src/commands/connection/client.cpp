#include "commands/connection/client.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "commands/connection/endpoint_choice.h"
#include "opcua/client.h"
#include "opcua/endpoint_checks.h"
#include "opcua/pki/certificate_store.h"
#include "opcua/session.h"
#include "opcua/subscription.h"
#include "opcua/url.h"
#include "runtime/timeout.h"

namespace vellora::commands {

namespace {

std::string_view or_null(const opcua::String& s) { return s.is_null() ? "[null]" : s.view(); }

// The one failure text, followed by the server's refusal when the session ended on one, so the
// user learns what to change; for a refused client certificate also where that certificate is,
// since trusting it on the server is the fix. A server that failed the client's checks of its
// session (endpoints, certificate, nonces) is named with the check: the connection may be
// tampered with.
std::string could_not_connect(const std::filesystem::path& pki_dir,
                              const std::optional<opcua::UaError>& error,
                              bool server_failed_checks) {
  const auto refusal = error ? opcua::refusal_of(*error) : opcua::Refusal::None;
  if (!error || (refusal == opcua::Refusal::None && !server_failed_checks))
    return kCouldNotConnectText;
  auto text = fmt::format("{}: {}", kCouldNotConnectText, error->text());
  if (refusal == opcua::Refusal::ClientCertificate)
    text += fmt::format(" (client certificate: {})",
                        opcua::pki::CertificateStore::own_certificate_path(pki_dir).string());
  return text;
}

// A failure of the endpoints asked for within `budget`: its own text once they outgrew it.
Error failure(const opcua::UaError& error, const opcua::AnswerBudget& budget) {
  if (budget.exceeded()) return Error{budget.text()};
  return error.to_error();
}

}  // namespace

std::string dialled_address(const app::ConnectionRecord& connection) {
  const auto asked = opcua::parse_opc_tcp_url(connection.url);
  if (!asked) return connection.url;  // refused with the URL's own error before anything is sent
  const auto advertised = opcua::parse_opc_tcp_url(connection.endpoint_url);
  return fmt::format("opc.tcp://{}{}", opcua::host_and_port(*asked),
                     advertised ? advertised->path : asked->path);
}

Result<std::shared_ptr<opcua::Client>> build_client(const std::filesystem::path& pki_dir,
                                                    const app::ConnectionSettings& settings) {
  auto config = opcua::default_client_config();
  config.application_name = "Vellora";
  config.application_uri = "urn:vellora:client";
  config.product_uri = "urn:vellora:product";
  config.create_own_certificate = true;
  config.accept_unknown_server_certificates = true;
  config.certificate_store = pki_dir.string();
  config.session_retry_limit = settings.connect_retries;
  config.request_timeout = std::chrono::seconds(settings.request_timeout_secs);
  config.session_timeout =
      std::chrono::milliseconds(std::uint64_t{settings.session_timeout_secs} * 1000);
  // Creating the client checks the configuration first, then sets up the certificate store (with
  // the client's own certificate and key when they are missing) that the secured policies use.
  return opcua::Client::create(std::move(config));
}

asio::awaitable<Result<OpenedSession>> connect_session(app::AppState& state,
                                                       runtime::Executor executor,
                                                       app::ConnectionRecord request) {
  auto client = build_client(state.pki_dir, state.settings.get());
  if (!client) co_return std::move(client).take_error();
  co_return co_await connect_session(state, std::move(client).value(), std::move(executor),
                                     std::move(request));
}

asio::awaitable<Result<OpenedSession>> connect_session(app::AppState& state,
                                                       std::shared_ptr<opcua::Client> client,
                                                       runtime::Executor executor,
                                                       app::ConnectionRecord request) {
  // The endpoint list is held within the budget of one command's answers (and so is the list a
  // session asks for should it be given none to choose from).
  opcua::AnswerBudget budget(client->config().decode_limits.max_answer_bytes);
  auto endpoints = co_await client->get_endpoints(request.url, &budget);
  if (!endpoints) co_return failure(endpoints.error(), budget);
  if (endpoints->empty()) co_return Error{"server advertised no endpoints"};

  // An endpoint that pairs its policy with a mode that does not go with it is never chosen.
  std::vector<EndpointFacts> facts;
  std::vector<std::size_t> sound;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const auto& e = (*endpoints)[i];
    if (!opcua::sound_security_pairing(e)) continue;
    facts.push_back({or_null(e.endpoint_url), or_null(e.security_policy_uri),
                     static_cast<int>(e.security_mode)});
    sound.push_back(i);
  }
  if (facts.empty()) co_return Error{kNoSoundEndpointText};
  auto chosen = choose_endpoint(facts, request.endpoint_url, request.security_policy,
                                security_mode_value(request.security_mode));
  if (!chosen) co_return std::move(chosen).take_error();
  opcua::EndpointDescription endpoint = (*endpoints)[sound[*chosen]];
  std::string mode_name(opcua::security_mode_name(endpoint.security_mode));

  // A user name travels only over a secured channel; otherwise the session is anonymous.
  auto identity =
      endpoint.security_mode != opcua::MessageSecurityMode::None && !request.username.empty()
          ? opcua::UserIdentity::user(std::move(request.username), std::move(request.password))
          : opcua::UserIdentity::anonymous();

  // The server's CreateSession answer must confirm the list the endpoint was chosen from; the
  // session dials the host and port that were asked, never ones from that unsigned list.
  auto session = co_await client->connect_to_matching_endpoint(
      executor, std::move(endpoint), std::move(identity), std::move(endpoints).value(),
      dialled_address(request), &budget);
  if (!session) co_return failure(session.error(), budget);

  // The pump is taken up when the transport comes up, so it is attached before the start.
  auto subscriptions = opcua::Subscriptions::attach(session.value());
  auto task = session.value()->start();
  const auto limit = std::chrono::seconds(state.settings.get().connect_timeout_secs);
  auto settled = co_await runtime::with_timeout(session.value()->wait_until_settled(), limit);
  if (settled && *settled) {
    OpenedSession opened;
    opened.session = std::move(session.value());
    opened.subscriptions = std::move(subscriptions);
    opened.event_loop_task = std::move(task);
    opened.security_mode = std::move(mode_name);
    co_return opened;
  }

  // The failure is answered only once the attempt's loop has really stopped.
  auto error = session.value()->last_error();
  task.abort();
  co_await runtime::with_timeout(task.wait(), std::chrono::seconds(5));
  co_return Error{could_not_connect(state.pki_dir, error, session.value()->refused_by_checks())};
}

}  // namespace vellora::commands
