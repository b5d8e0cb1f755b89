#pragma once
// The OPC UA client of every connection attempt and discovery call, and the shared connecting step
// of connect, reconnect and update_connection.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/settings.h"
#include "app/state.h"
#include "runtime/result.h"
#include "runtime/task.h"

namespace vellora::opcua {
class Client;
class Session;
class Subscriptions;
}  // namespace vellora::opcua

namespace vellora::commands {

inline constexpr const char* kCouldNotConnectText =
    "could not connect to server (timed out or connection refused)";
// Every endpoint the server advertised pairs its security policy with a mode that does not go
// with it (a secured policy with None, or None with Sign or SignAndEncrypt).
inline constexpr const char* kNoSoundEndpointText =
    "server advertised no endpoint whose security policy and mode go together";

// A client with the program's identity, its certificate store in `pki_dir` and the timeouts and
// retry limit of `settings`. Fails with the stack's configuration problems joined by "; ".
Result<std::shared_ptr<opcua::Client>> build_client(const std::filesystem::path& pki_dir,
                                                    const app::ConnectionSettings& settings);

struct OpenedSession {
  std::shared_ptr<opcua::Session> session;
  std::shared_ptr<opcua::Subscriptions> subscriptions;  // its Publish pump runs with the session
  runtime::TaskHandle event_loop_task;
  std::string security_mode;  // the name of the chosen endpoint's mode
};

// Where a connection attempt connects: the host and port of `url`, the address the user gave and
// the one asked for endpoints, whatever `endpoint_url` names; only the path (which a server with
// several endpoints on one port may tell them apart by) is the endpoint's. A server's endpoint
// list only chooses the policy, mode, certificate and token policy: it travels unsigned, so an
// endpoint URL in it (and so a saved `endpoint_url`) that names another host or port is never
// dialled nor pinned (it stays the EndpointUrl text of CreateSession).
std::string dialled_address(const app::ConnectionRecord& connection);

// Asks the connection's `url` for its endpoints, chooses one (by its endpoint URL, policy and, when
// it names one, its mode: see choose_endpoint), opens a session on it with its event loop running
// on `executor` and waits until it is connected, at most `connect_timeout_secs` (read when the wait
// begins). On failure nothing of the attempt keeps running; a session that is not open in time,
// or whose loop gave up, fails with kCouldNotConnectText, followed by ": " and the server's status
// when it refused the client's certificate (then also naming that certificate's file), the
// security policy or the user.
asio::awaitable<Result<OpenedSession>> connect_session(app::AppState& state,
                                                       runtime::Executor executor,
                                                       app::ConnectionRecord connection);
// The same with a client of the caller's (its configuration as build_client's or not). The
// endpoint lists asked for on the way are held within the client's max_answer_bytes together; past
// it the attempt fails with "the answer is larger than {cap} MiB".
asio::awaitable<Result<OpenedSession>> connect_session(app::AppState& state,
                                                       std::shared_ptr<opcua::Client> client,
                                                       runtime::Executor executor,
                                                       app::ConnectionRecord connection);

}  // namespace vellora::commands
