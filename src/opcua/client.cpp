/*
 * Creates clients and reaches servers in two ways: one-shot discovery requests (FindServers,
 * GetEndpoints) each on a channel of its own with the policy None under the request time-out, and
 * connect_to_matching_endpoint, which checks a chosen endpoint against an endpoint list before
 * building a Session with a policy from the configured factory. Client::create validates the
 * configuration first and, when no policy factory is given, makes one from the certificate store.
 * Secret clears its bytes with OPENSSL_cleanse when it is moved into. The helpers turn token
 * policies, password protection and policy requests into UaError values with OPC UA status codes.
 */
#include "opcua/client.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <asio/this_coro.hpp>

#include "opcua/co_try.h"
#include "opcua/crypto/security_policies.h"
#include "opcua/crypto/session_crypto.h"
#include "opcua/pki/certificate_store.h"
#include "opcua/secure_channel.h"
#include "opcua/session.h"
#include "opcua/url.h"
#include "runtime/timeout.h"

namespace vellora::opcua {
namespace {

UaError timed_out(const ClientConfig& config) {
  return {status::BadTimeout, fmt::format("No answer within the request time-out of {} ms",
                                          config.request_timeout.count())};
}

// One request on a channel of its own, with the policy None; the channel is closed afterwards
// whatever happens (dropping it closes the socket).
template <class Response, class Request>
asio::awaitable<UaResult<Response>> request_once(const ClientConfig& config, OpcTcpUrl url,
                                                 std::string endpoint_url, Request request,
                                                 AnswerBudget* budget) {
  // The channel carries the dialled URL text and takes its lifetime, transport and decode limits
  // from the client's configuration.
  ChannelConfig cc;
  cc.endpoint_url = endpoint_url;
  cc.mode = MessageSecurityMode::None;
  cc.policy = make_none_policy();
  cc.requested_lifetime_ms = config.secure_channel_lifetime_ms;
  cc.transport = config.transport;
  cc.decode_limits = config.decode_limits;
  UA_CO_TRY(auto channel, co_await SecureChannel::open(url, std::move(cc)));
  // The request time-out in milliseconds is narrowed to 32 bits for the header.
  request.request_header =
      make_request_header(NodeId(), 1, static_cast<std::uint32_t>(config.request_timeout.count()));
  const std::uint32_t id = channel->allocate_request_id();
  UA_CO_TRYV(co_await channel->send_request(request, id));
  for (;;) {
    UA_CO_TRY(auto message, co_await channel->receive());
    // Only one request was sent, so messages for other ids are skipped rather than treated as
    // errors.
    if (message.request_id != id) continue;
    // The channel is closed before decoding, so it is closed whether the answer turns out good or
    // not.
    co_await channel->close();
    // A body that is an error (an abort chunk, or an answer over the limits) is returned as that
    // error.
    if (!message.body) co_return std::move(message.body).take_error();
    UA_CO_TRY(auto response,
              decode_response<Response>(*message.body, config.decode_limits, budget));
    StatusCode result = response.response_header.service_result;
    if (result.is_bad())
      co_return UaError{result, fmt::format("The server refused the {} request",
                                            Request::kName.substr(0, Request::kName.size() - 7))};
    co_return response;
  }
}

template <class Response, class Request>
asio::awaitable<UaResult<Response>> discovery_request(const ClientConfig& config,
                                                      const std::string& url, Request request,
                                                      AnswerBudget* budget) {
  auto parsed = parse_opc_tcp_url(url);
  if (!parsed) co_return invalid_url_error(url);
  // The whole exchange, opening the channel included, runs under the request time-out.
  auto r = co_await runtime::with_timeout(
      request_once<Response>(config, *parsed, url, std::move(request), budget),
      config.request_timeout);
  // No result from with_timeout means the time-out elapsed; otherwise the inner result, success or
  // error, passes through.
  if (!r) co_return timed_out(config);
  co_return std::move(*r);
}

}  // namespace

Secret& Secret::operator=(Secret&& o) noexcept {
  // Self-assignment is skipped, since wiping first would destroy the value to be kept.
  if (this != &o) {
    wipe();
    value_ = std::move(o.value_);
    // The source is wiped as well, so whatever its moved-from value still holds is cleared.
    o.wipe();
  }
  return *this;
}

void Secret::wipe() {
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

UaError invalid_url_error(std::string_view url) {
  return {status::BadInvalidArgument, fmt::format("Invalid OPC-UA URL: {}", url)};
}

std::string_view security_mode_name(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::None:
      return "None";
    case MessageSecurityMode::Sign:
      return "Sign";
    case MessageSecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

ClientConfig default_client_config() { return ClientConfig{}; }

// Every problem is collected rather than the first one, so create can report them all joined by ";
// ". A zero retry interval passes; the time-outs and keep-alive interval must be positive.
std::vector<std::string> check_client_config(const ClientConfig& c) {
  std::vector<std::string> problems;
  if (c.application_name.empty()) problems.push_back("the application name is empty");
  if (c.application_uri.empty()) problems.push_back("the application URI is empty");
  if (c.product_uri.empty()) problems.push_back("the product URI is empty");
  if (c.certificate_store.empty()) problems.push_back("no certificate-store directory is set");
  if (c.request_timeout.count() <= 0) problems.push_back("the request time-out is not positive");
  if (c.session_timeout.count() <= 0) problems.push_back("the session time-out is not positive");
  if (c.keep_alive_interval.count() <= 0)
    problems.push_back("the keep-alive interval is not positive");
  if (c.retry_interval.count() < 0) problems.push_back("the retry interval is negative");
  if (c.transport.receive_buffer_size < kMinBufferSize ||
      c.transport.send_buffer_size < kMinBufferSize)
    problems.push_back(
        fmt::format("the transport buffers are smaller than {} bytes", kMinBufferSize));
  return problems;
}

// The store is opened even when the caller supplies a policy factory; it is used for the factory
// only when none was given.
Result<std::shared_ptr<Client>> Client::create(ClientConfig config) {
  auto problems = check_client_config(config);
  if (!problems.empty()) return make_error(fmt::format("{}", fmt::join(problems, "; ")));
  // Sets up the certificate store; the client's own certificate is created here when missing,
  // once however many clients are built at the same time.
  auto store = pki::CertificateStore::open(
      config.certificate_store, {config.application_name, config.application_uri},
      {config.create_own_certificate, config.accept_unknown_server_certificates});
  if (!store) return make_error(store.error());
  if (!config.security_policies) config.security_policies = make_policy_factory(std::move(*store));
  return std::make_shared<Client>(std::move(config));
}

asio::awaitable<UaResult<std::vector<ApplicationDescription>>> Client::find_servers(
    std::string url, AnswerBudget* budget) {
  FindServersRequest req;
  req.endpoint_url = String(url);
  UA_CO_TRY(auto resp,
            co_await discovery_request<FindServersResponse>(config_, url, std::move(req), budget));
  co_return std::move(resp.servers);
}

asio::awaitable<UaResult<std::vector<EndpointDescription>>> Client::get_endpoints(
    std::string url, AnswerBudget* budget) {
  GetEndpointsRequest req;
  req.endpoint_url = String(url);
  UA_CO_TRY(auto resp,
            co_await discovery_request<GetEndpointsResponse>(config_, url, std::move(req), budget));
  co_return std::move(resp.endpoints);
}

UaResult<const UserTokenPolicy*> user_token_policy(const EndpointDescription& endpoint,
                                                   UserIdentity::Kind kind) {
  const bool anonymous = kind == UserIdentity::Kind::Anonymous;
  // Every kind other than Anonymous asks for a user-name token; the first policy of that type is
  // taken.
  const UserTokenType wanted = anonymous ? UserTokenType::Anonymous : UserTokenType::UserName;
  for (const auto& p : endpoint.user_identity_tokens)
    if (p.token_type == wanted) return &p;
  return UaError{
      status::BadIdentityTokenInvalid,
      fmt::format("The endpoint accepts no {} identity", anonymous ? "anonymous" : "user name")};
}

UaResult<std::optional<std::string>> password_protection(const EndpointDescription& endpoint,
                                                         const UserTokenPolicy& token_policy) {
  auto protection = crypto::password_protection(
      endpoint.security_mode == MessageSecurityMode::SignAndEncrypt,
      endpoint.security_policy_uri.view(), token_policy.security_policy_uri.view());
  // The library's refusal text is kept and given the status BadSecurityModeInsufficient.
  if (!protection) return UaError{status::BadSecurityModeInsufficient, protection.error()};
  return std::move(*protection);
}

SecurityPolicyRequest security_policy_request(const EndpointDescription& endpoint,
                                              std::string policy_uri, std::string dialled_url) {
  SecurityPolicyRequest request;
  request.uri = std::move(policy_uri);
  request.server_certificate = endpoint.server_certificate.bytes();
  request.dialled_url = std::move(dialled_url);
  request.server_application_uri = endpoint.server.application_uri.str();
  return request;
}

asio::awaitable<UaResult<std::shared_ptr<Session>>> Client::connect_to_matching_endpoint(
    runtime::Executor executor, EndpointDescription endpoint, UserIdentity identity,
    std::vector<EndpointDescription> advertised, std::string address, AnswerBudget* budget) {
  // An empty address dials the endpoint's own URL.
  const std::string url = address.empty() ? endpoint.endpoint_url.str() : std::move(address);
  // The endpoint is taken from the list it was chosen from, which the CreateSession answer is
  // checked against. Asked again at the dialled address, a server with several host names may
  // answer for another of them: its list then depends on the exact URL text asked.
  std::vector<EndpointDescription> endpoints;
  // A list is fetched only when none was passed; the session later gets whichever list the
  // endpoint was matched against.
  if (advertised.empty()) {
    UA_CO_TRY(endpoints, co_await get_endpoints(url, budget));
  }
  const auto& candidates = advertised.empty() ? endpoints : advertised;
  const EndpointDescription* match = nullptr;
  // Mode, policy URI and endpoint URL must all be equal; the first such entry is used.
  for (const auto& e : candidates) {
    if (e.security_mode == endpoint.security_mode &&
        e.security_policy_uri == endpoint.security_policy_uri &&
        e.endpoint_url == endpoint.endpoint_url) {
      match = &e;
      break;
    }
  }
  if (!match)
    co_return UaError{
        status::BadTcpEndpointUrlInvalid,
        fmt::format("Cannot find matching endpoint for {}",
                    endpoint.endpoint_url.is_null() ? "[null]" : endpoint.endpoint_url.view())};
  // A pairing of policy and mode that is refused ends the connection before any policy is made.
  if (auto refusal =
          security_pairing_refusal(match->security_policy_uri.view(), match->security_mode))
    co_return std::move(*refusal);
  // For a user name, the endpoint must offer a user-name token policy whose password protection
  // can be settled; both results only serve as checks here.
  if (identity.kind == UserIdentity::Kind::UserName) {
    UA_CO_TRY(const UserTokenPolicy* token_policy, user_token_policy(*match, identity.kind));
    UA_CO_TRYV(password_protection(*match, *token_policy));
  }
  auto parsed = parse_opc_tcp_url(url);
  if (!parsed) co_return invalid_url_error(url);
  SecurityPolicyRequest request =
      security_policy_request(*match, match->security_policy_uri.str(), url);
  // The request names the certificate store as well, alongside the server's certificate and
  // application URI.
  request.certificate_store = config_.certificate_store;
  auto policy = config_.security_policies(request);
  if (!policy) co_return UaError{status::BadSecurityPolicyRejected, policy.error()};
  // The matched entry is copied before the list it points into is moved away below.
  EndpointDescription chosen = *match;
  if (advertised.empty()) advertised = std::move(endpoints);
  co_return std::make_shared<Session>(executor, config_, std::move(*parsed), std::move(chosen),
                                      std::move(*policy), std::move(identity),
                                      std::move(advertised));
}

}  // namespace vellora::opcua
