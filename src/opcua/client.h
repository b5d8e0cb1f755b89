#pragma once
// The client: its configuration, discovery without a session (FindServers, GetEndpoints, each on a
// temporary channel with the policy None, closed after the one request) and the preparation of a
// session on the endpoint that matches a chosen endpoint description.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opcua/error.h"
#include "opcua/security_policy.h"
#include "opcua/structures.h"
#include "opcua/tcp.h"
#include "runtime/runtime.h"

namespace vellora::opcua {

class Session;

struct ClientConfig {
  std::string application_name;
  std::string application_uri;
  std::string product_uri;
  // Holds the client's own certificate and key and the trusted and rejected server certificates.
  std::string certificate_store;
  bool create_own_certificate = true;
  bool accept_unknown_server_certificates = false;
  // Attempts to reconnect after an outage (and to connect at first) before a session gives up.
  std::uint32_t session_retry_limit = 3;
  // The pause after the first failed attempt; it doubles with each further one up to
  // max_retry_interval, so the largest retry limit outlasts a server restart of about a minute.
  std::chrono::milliseconds retry_interval{1000};
  std::chrono::milliseconds max_retry_interval{10000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds session_timeout{60000};
  // A session with no traffic for this long reads the server state to keep the session alive and
  // to notice a dead connection.
  std::chrono::milliseconds keep_alive_interval{5000};
  std::uint32_t secure_channel_lifetime_ms = 600000;
  TransportLimits transport;
  DecodeLimits decode_limits;
  // Builds the security policy of a channel or of an encrypted user token; when empty, the client
  // uses the policies over its certificate store.
  SecurityPolicyFactory security_policies;
};

// The stack's defaults: everything but the application's identity and the certificate store.
ClientConfig default_client_config();

// Problems that keep a configuration from being used, in a fixed order; empty when it is usable.
std::vector<std::string> check_client_config(const ClientConfig& config);

// A password that is never printed and is wiped when dropped.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { wipe(); }
  const std::string& reveal() const { return value_; }

 private:
  void wipe();
  std::string value_;
};

struct UserIdentity {
  enum class Kind { Anonymous, UserName };
  Kind kind = Kind::Anonymous;
  std::string user_name;
  Secret password;

  static UserIdentity anonymous() { return {}; }
  static UserIdentity user(std::string name, std::string password) {
    return {Kind::UserName, std::move(name), Secret(std::move(password))};
  }
};

// The endpoint's first user token policy for this kind of identity.
UaResult<const UserTokenPolicy*> user_token_policy(const EndpointDescription& endpoint,
                                                   UserIdentity::Kind kind);

// Which policy protects a user-name password on this endpoint under this token policy: nothing
// when it goes as it is (only inside a SignAndEncrypt channel under a token policy of None); a
// refusal when it would cross the wire unencrypted.
UaResult<std::optional<std::string>> password_protection(const EndpointDescription& endpoint,
                                                         const UserTokenPolicy& token_policy);

// What a SecurityPolicyFactory needs for `policy_uri` against this endpoint's server reached at
// `dialled_url` (its certificate and application URI, and the address its certificate is pinned
// to); the certificate store is the caller's to fill in.
SecurityPolicyRequest security_policy_request(const EndpointDescription& endpoint,
                                              std::string policy_uri, std::string dialled_url);

// The error for a text that is not an opc.tcp URL, raised before any network use.
UaError invalid_url_error(std::string_view url);

class Client {
 public:
  // Fails with the problems of check_client_config, joined by "; ".
  static Result<std::shared_ptr<Client>> create(ClientConfig config);

  const ClientConfig& config() const { return config_; }

  // FindServers on a temporary channel; the request names `url` as its endpoint URL. With
  // `budget`, the answer decodes within what is left of it and is charged to it, as
  // Session::call's does.
  asio::awaitable<UaResult<std::vector<ApplicationDescription>>> find_servers(
      std::string url, AnswerBudget* budget = nullptr);
  // GetEndpoints on a temporary channel, in the server's order; `budget` as for find_servers.
  asio::awaitable<UaResult<std::vector<EndpointDescription>>> get_endpoints(
      std::string url, AnswerBudget* budget = nullptr);

  // Takes the endpoint with the same security mode, policy and URL from `advertised` (or, when
  // that is empty, from the endpoints `address` names when asked again), and prepares a session on
  // it (not yet started; see Session::start) that dials `address` and pins the server's
  // certificate to it. The endpoint's own URL is only the EndpointUrl text
  // of CreateSession: the endpoint list travels unsigned, so a URL in it never chooses where the
  // client connects (and a server behind a forwarding address may name one the client cannot
  // reach). An empty `address` means the endpoint's URL, for callers that dial what they asked.
  // The session's strand runs on `executor` (the runtime's, not a command's strand).
  // `advertised` is the list `endpoint` was chosen from, which the server's CreateSession answer
  // must confirm; empty means the list asked for here. Refused before any session: an endpoint
  // whose policy and mode do not go together, and a password that would cross the wire
  // unencrypted. `budget` bounds the endpoints asked for here as get_endpoints's.
  asio::awaitable<UaResult<std::shared_ptr<Session>>> connect_to_matching_endpoint(
      runtime::Executor executor, EndpointDescription endpoint, UserIdentity identity,
      std::vector<EndpointDescription> advertised = {}, std::string address = {},
      AnswerBudget* budget = nullptr);

  explicit Client(ClientConfig config) : config_(std::move(config)) {}

 private:
  ClientConfig config_;
};

// The name of a message security mode: "Invalid", "None", "Sign" or "SignAndEncrypt".
std::string_view security_mode_name(MessageSecurityMode mode);

}  // namespace vellora::opcua
