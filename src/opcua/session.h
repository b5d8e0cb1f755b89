#pragma once
// A session with its event loop. The loop is one task on the session's strand: it opens the secure
// channel, creates and activates the session, reads and dispatches every answer, keeps the session
// alive when idle, renews the channel's token, and after an outage opens a new channel and
// activates the session again (creating it anew when the server dropped it), up to the retry limit,
// pausing longer after each failed attempt, after which it ends. A refusal that no other attempt
// can change (the client's certificate, the security policy, the user) ends it at once.
//
// Service calls may come from any task: each hands its request to the strand and awaits the answer,
// the request time-out or the end of the connection. While the transport is down they fail at once
// with BadNotConnected.
//
// The session is shared by counted handles (std::shared_ptr); the running loop holds one too, so a
// session lives until its loop has ended and the last handle is gone.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "opcua/client.h"
#include "opcua/co_try.h"
#include "opcua/request_body.h"
#include "opcua/secure_channel.h"
#include "opcua/structures.h"
#include "opcua/url.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/wait_list.h"

namespace vellora::opcua {

enum class SessionState { Connecting, Connected, NotConnected };

// The error of every call made while the transport is down.
UaError not_connected_error();

// What a failure says about further attempts: the refusals that no other attempt can change end
// the session's loop at once.
enum class Refusal {
  None,               // anything else: worth another attempt
  ClientCertificate,  // the server does not accept the client's certificate
  SecurityPolicy,     // the security policy or mode is refused
  User,               // the user identity is refused
};
Refusal refusal_of(const UaError& error);

// The pause before the next attempt after `failures` failed ones in a row (at least 1): the
// retry interval, doubled with every further failure up to the longest retry interval.
runtime::Clock::duration retry_pause(const ClientConfig& config, std::uint32_t failures);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Runs once the session is activated, each time (after an outage too), before callers are let
  // through: the place to load the server's data types.
  using ActivatedStep = std::function<asio::awaitable<void>(std::shared_ptr<Session>)>;
  // Runs beside the loop while the transport is up and is cancelled when it goes down: the place
  // for a Publish pump.
  using WhileUpTask = std::function<asio::awaitable<void>(std::shared_ptr<Session>)>;

  // The session dials `url` (and pins the server's certificate to it); the endpoint's own URL is
  // only the EndpointUrl text of CreateSession. `advertised` is the endpoint list that `endpoint`
  // was chosen from; the server's CreateSession answer must name the same endpoints (see
  // endpoint_list_difference). Empty means the endpoint alone.
  Session(runtime::Executor executor, ClientConfig config, OpcTcpUrl url,
          EndpointDescription endpoint, std::shared_ptr<SecurityPolicy> policy,
          UserIdentity identity, std::vector<EndpointDescription> advertised = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the event loop; only the first call starts it.
  runtime::TaskHandle start();

  SessionState state() const { return state_.load(); }
  // Completes once the state is no longer Connecting; true when connected.
  asio::awaitable<bool> wait_until_settled();
  bool is_transport_up() const { return transport_up_.load(); }
  // Completes once the transport is up (`up`) or down (!`up`), or the loop has ended; true when
  // the transport is as asked and the loop still runs. The transport of an active session goes
  // down the moment its connection fails (closed, reset, a lost chunk, a keep-alive without an
  // answer) and comes up again once the loop has the session active on a new channel.
  asio::awaitable<bool> wait_transport(bool up);
  // Completes once the transport is other than `up`, the reconnection attempt under way while it is
  // down is other than `attempt`, or the loop has ended; true while the loop runs.
  asio::awaitable<bool> wait_change(bool up, std::uint32_t attempt);
  // After an outage: the number of the attempt to get the server back that is under way (1 for the
  // first, made at once), 0 while the session is active; and how many attempts there are in all
  // (the first and then the retry limit's), after which the loop ends.
  std::uint32_t reconnect_attempt() const { return reconnect_attempt_.load(); }
  std::uint32_t reconnect_attempts() const { return config_.session_retry_limit + 1; }

  // Sends CloseSession and CloseSecureChannel and completes when the loop has ended.
  asio::awaitable<void> disconnect();
  // Ends the loop at once, without CloseSession.
  void abort();
  // Completes when the loop has ended (at once when it never started).
  asio::awaitable<void> wait_ended();

  void set_activated_step(ActivatedStep step) { activated_step_ = std::move(step); }
  void set_while_up_task(WhileUpTask task) { while_up_task_ = std::move(task); }

  const EndpointDescription& endpoint() const { return endpoint_; }
  // The strand of the loop and the socket: work placed on its worker reaches them without a
  // hand-off between threads.
  runtime::Executor executor() const { return strand_; }
  // On the strand only (the activated step and the while-up task run there): the server's id of
  // the current session, which changes when the session had to be created anew after an outage.
  const NodeId& session_id() const { return session_id_; }
  const ClientConfig& config() const { return config_; }
  // The failure that took the transport down last, or that ended the loop.
  std::optional<UaError> last_error() const;
  // The failure that took the transport down at the start of the current (or last) outage, while
  // last_error() moves on to each failed attempt to get the server back.
  std::optional<UaError> outage_error() const;
  // True when the loop ended because every attempt to get the server back failed.
  bool gave_up() const { return gave_up_.load(); }
  // True when the loop ended because the server failed a check of its answers (the endpoints,
  // certificate or nonces of its session); last_error() says which.
  bool refused_by_checks() const { return server_refused_by_checks_.load(); }

  // Sends one service request (its header is filled in here) and decodes the answer; a bad service
  // result is an error too. Bounded by the request time-out. With `budget`, the answer is decoded
  // within what is left of it and charged to it (decode_response).
  template <class Response, class Request>
  asio::awaitable<UaResult<Response>> call(Request request, AnswerBudget* budget = nullptr) {
    co_return co_await call_impl<Response>(std::move(request), false, budget);
  }

 private:
  // A request awaiting its answer, on the strand: `result` is set once, and the caller waiting in
  // `answered` then goes on.
  struct Pending {
    runtime::Clock::time_point deadline;
    std::optional<UaResult<std::vector<std::uint8_t>>> result;
    runtime::detail::WaitList answered;
  };
  using EncodeFn = std::function<UaResult<void>(std::vector<std::uint8_t>&, const RequestHeader&)>;
  struct Outcome {
    bool closed = false;
    std::optional<UaError> error;
    // The channel is still sound and ends with a CloseSecureChannel rather than a dropped socket.
    bool close_channel = false;
  };

  template <class Response, class Request>
  asio::awaitable<UaResult<Response>> call_impl(Request request, bool internal,
                                                AnswerBudget* budget = nullptr) {
    EncodeFn encode_fn = [request = std::move(request)](
                             std::vector<std::uint8_t>& out,
                             const RequestHeader& header) mutable -> UaResult<void> {
      return encode_request_body(out, request, header);
    };
    // Wrapped in an optional only because co_spawn wants a default-constructible result.
    auto answer = co_await asio::co_spawn(strand_, exchange(std::move(encode_fn), internal),
                                          asio::use_awaitable);
    auto& body = *answer;
    if (!body) co_return std::move(body).take_error();
    auto response = decode_response<Response>(*body, config_.decode_limits, budget);
    if (!response) co_return std::move(response).take_error();
    StatusCode result = response->response_header.service_result;
    if (result.is_bad()) co_return service_error(result, Request::kName);
    co_return response;
  }
  static UaError service_error(StatusCode result, std::string_view request_name);

  asio::awaitable<std::optional<UaResult<std::vector<std::uint8_t>>>> exchange(EncodeFn encode_fn,
                                                                               bool internal);
  asio::awaitable<void> send(std::weak_ptr<Session> self, std::shared_ptr<SecureChannel> channel,
                             std::uint32_t request_id, std::vector<std::uint8_t> body,
                             std::shared_ptr<Pending> pending);
  // `here`: the caller goes on nested in this call (the read loop hands it the answer without a
  // trip through the worker queue); otherwise it is posted.
  static void complete(Pending& p, UaResult<std::vector<std::uint8_t>> result, bool here = false);
  void fail_pending(const UaError& error);
  // One timer for the time-outs of all requests in flight, armed for the earliest.
  void watch_deadlines();
  void expire_overdue();

  asio::awaitable<void> run();
  asio::awaitable<Outcome> connect_and_serve();
  asio::awaitable<UaError> read_loop(std::shared_ptr<SecureChannel> channel);
  asio::awaitable<Outcome> session_flow();
  asio::awaitable<Outcome> housekeeping();
  asio::awaitable<void> while_up();
  asio::awaitable<UaResult<void>> activate_or_create();
  asio::awaitable<UaResult<void>> create_session();
  asio::awaitable<UaResult<void>> activate_session();
  UaResult<void> check_created_session(const CreateSessionResponse& response);
  UaResult<void> check_server_nonce(const ByteString& nonce, std::string_view service);
  UaResult<ExtensionObject> identity_token();
  asio::awaitable<void> close_session();
  asio::awaitable<void> close_refused_session();
  // Waits until `deadline` or until wake() is called; throws when the loop is aborted.
  asio::awaitable<void> pause_until(runtime::Clock::time_point deadline);
  void wake();
  void set_state(SessionState s);
  void set_transport_up(bool up);
  void set_reconnect_attempt(std::uint32_t attempt);
  void loop_ended();

  asio::strand<runtime::Executor> strand_;
  ClientConfig config_;
  // Where the session connects: the address it was given, whatever URL the endpoint names.
  OpcTcpUrl url_;
  std::string address_;
  EndpointDescription endpoint_;
  std::vector<EndpointDescription> advertised_;
  std::shared_ptr<SecurityPolicy> policy_;
  UserIdentity identity_;
  ActivatedStep activated_step_;
  WhileUpTask while_up_task_;

  std::atomic<SessionState> state_ = SessionState::Connecting;
  std::atomic<bool> transport_up_ = false;
  std::atomic<bool> started_ = false;
  std::atomic<bool> ended_ = false;
  std::atomic<std::uint32_t> reconnect_attempt_ = 0;
  std::atomic<bool> gave_up_ = false;
  runtime::detail::WaitList state_waiters_;
  runtime::detail::WaitList end_waiters_;
  runtime::TaskHandle task_;

  // Strand-only state.
  std::shared_ptr<SecureChannel> channel_;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  EncodeBuffers encode_buffers_;
  std::uint32_t request_handle_ = 0;
  NodeId session_id_;
  NodeId authentication_token_;
  std::vector<std::uint8_t> client_nonce_;
  std::vector<std::uint8_t> server_nonce_;
  ByteString server_certificate_;
  bool session_lost_ = false;
  // A check of the server's answers refused it: trying again cannot help.
  std::atomic<bool> server_refused_by_checks_ = false;
  bool activated_this_round_ = false;
  bool closing_ = false;
  bool wake_requested_ = false;
  asio::steady_timer wake_timer_;
  asio::steady_timer deadline_timer_;
  bool deadline_watched_ = false;
  runtime::Clock::time_point last_activity_{};

  mutable std::mutex error_mutex_;
  std::optional<UaError> last_error_;
  std::optional<UaError> outage_error_;
};

}  // namespace vellora::opcua
