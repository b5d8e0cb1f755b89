/*
 * Runs one client session as a coroutine loop on a strand. Each round opens a secure channel,
 * creates or reactivates a session, and then serves keep-alive reads and channel renewals.
 * Callers' requests go through exchange, which registers a Pending entry keyed by request id,
 * sends detached and waits. The first of these completes it: the read loop's answer, the deadline
 * timer, a send failure or fail_pending. The state, transport and reconnect-attempt values are
 * published under state_waiters_ so that waiting coroutines re-check their conditions. After a
 * failed round the loop records the error, then retries after a doubling pause or stops;
 * loop_ended then settles everything.
 */
#include "opcua/session.h"

#include <openssl/rand.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <system_error>

#include "opcua/crypto/certificate.h"
#include "opcua/crypto/session_crypto.h"
#include "opcua/endpoint_checks.h"
#include "opcua/node_ids.h"
#include "runtime/timeout.h"

namespace vellora::opcua {
namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so pause_until
// can tell a cancellation apart.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kSessionNonceLength = 32;
// How long a refused login waits for the server to close the session it created: the refusal
// reaches the user only after that.
constexpr auto kRefusedSessionCloseBound = std::chrono::seconds(2);

// Statuses with which a server says that it no longer knows the session.
bool session_gone(StatusCode s) {
  // BadIdentityTokenInvalid counts here as a lost session, and refusal_of also treats it as a user
  // refusal.
  auto c = s.code();
  return c == status::BadSessionIdInvalid || c == status::BadSessionClosed ||
         c == status::BadSessionNotActivated || c == status::BadIdentityTokenInvalid;
}

std::uint32_t to_ms(std::chrono::milliseconds d) {
  // Negative durations become 0 and anything above the 32-bit range becomes 0xFFFFFFFF. For
  // example, 5000 ms stays 5000.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d.count(), 0, 0xFFFFFFFF));
}

}  // namespace

UaError not_connected_error() {
  return {status::BadNotConnected, "Unable to send request, transport is not connected"};
}

// Sorts an error into the refusal that a retry would meet again: user identity, security policy or
// mode, or (only when the server sent it) the client certificate. Any other error is None and
// leaves the loop free to retry.
Refusal refusal_of(const UaError& error) {
  const auto c = error.status.code();
  // A refused identity: another attempt would be refused the same way, and on servers that lock
  // an account after a few failed logins it would do harm.
  if (c == status::BadUserAccessDenied || c == status::BadIdentityTokenRejected ||
      c == status::BadIdentityTokenInvalid)
    return Refusal::User;
  if (c == status::BadSecurityPolicyRejected || c == status::BadSecurityModeRejected)
    return Refusal::SecurityPolicy;
  // Only the server's word: a failed check of the server's own messages here is no verdict on
  // the client's certificate.
  if (error.from_server) {
    static constexpr StatusCode kCertificateRefusals[] = {
        status::BadSecurityChecksFailed,
        status::BadCertificateInvalid,
        status::BadCertificatePolicyCheckFailed,
        status::BadCertificateTimeInvalid,
        status::BadCertificateIssuerTimeInvalid,
        status::BadCertificateHostNameInvalid,
        status::BadCertificateUriInvalid,
        status::BadCertificateUseNotAllowed,
        status::BadCertificateIssuerUseNotAllowed,
        status::BadCertificateUntrusted,
        status::BadCertificateRevocationUnknown,
        status::BadCertificateIssuerRevocationUnknown,
        status::BadCertificateRevoked,
        status::BadCertificateIssuerRevoked,
        status::BadCertificateChainIncomplete,
    };
    // Both sides are compared as bare codes.
    for (auto refused : kCertificateRefusals)
      if (c == refused.code()) return Refusal::ClientCertificate;
  }
  return Refusal::None;
}

// Doubles retry_interval once for each failure after the first and caps the result at the larger
// of the two intervals. For example, with 1 s and a 10 s maximum, 4 failures give 1, 2, 4, 8 = 8
// s, and 6 failures give 16, capped to 10 s. Zero or one failure gives retry_interval, and a zero
// interval stays zero.
runtime::Clock::duration retry_pause(const ClientConfig& config, std::uint32_t failures) {
  const auto longest = std::max(config.max_retry_interval, config.retry_interval);
  auto pause = config.retry_interval;
  for (std::uint32_t i = 1; i < failures && pause.count() > 0 && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

UaError Session::service_error(StatusCode result, std::string_view request_name) {
  std::string_view service = request_name;
  // Removes the trailing "Request" (7 characters), so "ReadRequest" is reported as "Read".
  if (service.ends_with("Request")) service.remove_suffix(7);
  return {result, fmt::format("The server refused the {} request", service), true};
}

Session::Session(runtime::Executor executor, ClientConfig config, OpcTcpUrl url,
                 EndpointDescription endpoint, std::shared_ptr<SecurityPolicy> policy,
                 UserIdentity identity, std::vector<EndpointDescription> advertised)
    : strand_(asio::make_strand(executor)),
      config_(std::move(config)),
      url_(std::move(url)),
      address_(fmt::format("opc.tcp://{}{}", host_and_port(url_), url_.path)),
      endpoint_(std::move(endpoint)),
      advertised_(std::move(advertised)),
      policy_(std::move(policy)),
      identity_(std::move(identity)),
      wake_timer_(strand_),
      deadline_timer_(strand_) {
  // With no advertised list, the chosen endpoint alone is what check_created_session compares the
  // server's CreateSession endpoints against.
  if (advertised_.empty()) advertised_.push_back(endpoint_);
}

Session::~Session() = default;

runtime::TaskHandle Session::start() {
  // exchange returns the previous flag, so every call after the first returns the same handle
  // without spawning a second loop.
  if (started_.exchange(true)) return task_;
  task_ = runtime::spawn(strand_, run());
  return task_;
}

asio::awaitable<bool> Session::wait_until_settled() {
  // Woken by every change of the state or the transport: waits again until settled.
  auto settled = [this] { return state_.load() != SessionState::Connecting; };
  while (!settled()) co_await state_waiters_.wait(settled);
  // True only when the state settled at Connected. A session that ended reads NotConnected and
  // gives false.
  co_return state_.load() == SessionState::Connected;
}

asio::awaitable<void> Session::wait_ended() {
  // A session that was never started would never set ended_, so this returns at once.
  if (!started_.load()) co_return;
  co_await end_waiters_.wait([this] { return ended_.load(); });
}

asio::awaitable<bool> Session::wait_transport(bool up) {
  // Also stops waiting when the session ends. The result is true only if the session is still
  // alive and the transport matches `up`.
  auto settled = [this, up] {
    return state_.load() == SessionState::NotConnected || transport_up_.load() == up;
  };
  while (!settled()) co_await state_waiters_.wait(settled);
  co_return state_.load() != SessionState::NotConnected&& transport_up_.load() == up;
}

asio::awaitable<bool> Session::wait_change(bool up, std::uint32_t attempt) {
  // Wakes when the session ends, when the transport leaves `up`, or, while it is down, when the
  // loop moves to another reconnect attempt. A caller that saw attempt 2 fail is therefore woken
  // when attempt 3 begins.
  auto changed = [this, up, attempt] {
    return state_.load() == SessionState::NotConnected || transport_up_.load() != up ||
           (!up && reconnect_attempt_.load() != attempt);
  };
  while (!changed()) co_await state_waiters_.wait(changed);
  co_return state_.load() != SessionState::NotConnected;
}

void Session::set_reconnect_attempt(std::uint32_t attempt) {
  // Storing and waking under the waiters' lock means a waiter that checks its predicate under that
  // lock cannot miss the change.
  state_waiters_.locked([&] {
    reconnect_attempt_.store(attempt);
    state_waiters_.wake_all_locked();
  });
}

void Session::set_state(SessionState s) {
  state_waiters_.locked([&] {
    state_.store(s);
    state_waiters_.wake_all_locked();
  });
}

void Session::set_transport_up(bool up) {
  state_waiters_.locked([&] {
    transport_up_.store(up);
    state_waiters_.wake_all_locked();
  });
}

std::optional<UaError> Session::last_error() const {
  // run writes both errors under this mutex, and callers receive copies.
  std::lock_guard lk(error_mutex_);
  return last_error_;
}

std::optional<UaError> Session::outage_error() const {
  std::lock_guard lk(error_mutex_);
  return outage_error_;
}

asio::awaitable<void> Session::disconnect() {
  if (!started_.load()) co_return;
  // Keeps the session alive until both the strand hop and the wait for the loop's end are done.
  auto self = shared_from_this();
  // The session travels as a parameter: a coroutine lambda's captures die with the lambda object.
  co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
        // Set on the strand, where the loop reads closing_.
        s->closing_ = true;
        // Cancels any pause, so housekeeping loops back, sees closing_ and closes the session.
        s->wake();
        co_return;
      }(self),
      asio::use_awaitable);
  // Returns only once loop_ended has run.
  co_await wait_ended();
}

void Session::abort() {
  if (task_.valid()) task_.abort();
}

void Session::wake() {
  // The flag is set before the cancel. A pause already waiting returns, and a pause that has not
  // started yet returns at once instead of sleeping.
  wake_requested_ = true;
  wake_timer_.cancel();
}

asio::awaitable<void> Session::pause_until(runtime::Clock::time_point deadline) {
  if (wake_requested_) {
    wake_requested_ = false;
    co_return;
  }
  wake_timer_.expires_at(deadline);
  auto [ec] = co_await wake_timer_.async_wait(use_tuple);
  // A cancellation without a wake request means the loop's task is being aborted, and rethrowing
  // ends the coroutine.
  if (ec == asio::error::operation_aborted) {
    if (!wake_requested_) throw std::system_error(ec);  // the loop is being aborted
  }
  wake_requested_ = false;
}

// ---- Requests ----

void Session::complete(Pending& p, UaResult<std::vector<std::uint8_t>> result, bool here) {
  // Only the first completion counts. A later answer, time-out or send failure for the same
  // request is dropped.
  if (p.result) return;
  p.result = std::move(result);
  // read_loop passes here=true and wakes without taking the waiters' lock. Every other caller
  // takes the lock.
  if (here)
    p.answered.wake_all_here();
  else
    p.answered.locked([&] { p.answered.wake_all_locked(); });
}

void Session::fail_pending(const UaError& error) {
  // The map is taken out and emptied before any waiter is woken, so nothing a woken caller does to
  // pending_ can disturb this iteration. The clear leaves the moved-from map definitely empty.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) complete(*p, error);
}

void Session::watch_deadlines() {
  // At most one timer wait runs at a time, aimed at the earliest pending deadline. When it fires
  // it expires overdue requests and re-arms for the next deadline. It ignores its error code, so a
  // cancelled wait still sweeps.
  if (deadline_watched_ || pending_.empty()) return;
  auto earliest = runtime::Clock::time_point::max();
  for (const auto& [id, p] : pending_) earliest = std::min(earliest, p->deadline);
  deadline_watched_ = true;
  deadline_timer_.expires_at(earliest);
  deadline_timer_.async_wait([weak = weak_from_this()](std::error_code) {
    // The weak capture makes a timer that outlives the session do nothing.
    auto self = weak.lock();
    if (!self) return;
    self->deadline_watched_ = false;
    self->expire_overdue();
    self->watch_deadlines();
  });
}

void Session::expire_overdue() {
  // For example, with a 5000 ms time-out, a request sent at time t gets deadline t+5 s. The first
  // sweep at or after that completes it with BadTimeout.
  const auto now = runtime::Clock::now();
  std::vector<std::shared_ptr<Pending>> overdue;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->deadline <= now) {
      overdue.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& p : overdue)
    complete(*p, UaError{status::BadTimeout,
                         fmt::format("No answer within the request time-out of {} ms",
                                     config_.request_timeout.count())});
}

asio::awaitable<std::optional<UaResult<std::vector<std::uint8_t>>>> Session::exchange(
    EncodeFn encode_fn, bool internal) {
  // The loop's own requests still go out while it closes: CloseSession is one of them.
  if (!channel_ || (!internal && (closing_ || !transport_up_.load())))
    co_return UaResult<std::vector<std::uint8_t>>(not_connected_error());
  // Each request takes the next handle, and its time-out hint is the request time-out in
  // milliseconds clamped to 32 bits.
  auto header =
      make_request_header(authentication_token_, ++request_handle_, to_ms(config_.request_timeout));
  // Buffers are reused. One taken here goes back after the send, or at once if encoding fails.
  std::vector<std::uint8_t> body = encode_buffers_.take();
  if (auto encoded = encode_fn(body, header); !encoded) {
    encode_buffers_.give_back(std::move(body));
    co_return UaResult<std::vector<std::uint8_t>>(encoded.error());
  }
  // read_loop matches answers to this entry by the channel's request id.
  const std::uint32_t id = channel_->allocate_request_id();
  auto pending = std::make_shared<Pending>();
  pending->deadline = runtime::Clock::now() + config_.request_timeout;
  pending_[id] = pending;
  // Runs on every exit from exchange, including the exception thrown when the caller is aborted.
  // It removes this request's entry only if it is still the same Pending, so a late answer finds
  // nothing and is skipped.
  struct Forget {
    Session* s;
    std::uint32_t id;
    const Pending* p;
    ~Forget() {
      auto it = s->pending_.find(id);
      if (it != s->pending_.end() && it->second.get() == p) s->pending_.erase(it);
    }
  } forget{this, id, pending.get()};
  // Each deadline is the send time plus the same request time-out, so a new one is never earlier
  // than the one a running watch already waits for.
  watch_deadlines();
  // The send runs apart from the caller: a caller that gives up must not cut a chunk in half.
  asio::co_spawn(strand_, send(weak_from_this(), channel_, id, std::move(body), pending),
                 asio::detached);
  // Throws operation_aborted when the caller is aborted.
  co_await pending->answered.wait([&] { return pending->result.has_value(); });
  co_return std::move(*pending->result);
}

asio::awaitable<void> Session::send(std::weak_ptr<Session> self,
                                    std::shared_ptr<SecureChannel> channel,
                                    std::uint32_t request_id, std::vector<std::uint8_t> body,
                                    std::shared_ptr<Pending> pending) {
  // Holds the channel and the Pending by shared pointer but the session only weakly, so a send in
  // flight does not keep the session alive.
  auto sent = co_await channel->send_message(body, request_id);
  // The body's buffer serves the next request, unless the session has gone meanwhile.
  if (auto session = self.lock()) session->encode_buffers_.give_back(std::move(body));
  // A failed send completes the request with its error, unless an answer or a time-out got there
  // first.
  if (!sent) complete(*pending, std::move(sent).take_error());
}

// ---- The event loop ----

asio::awaitable<void> Session::run() {
  // self keeps the session alive for the whole loop. The guard runs loop_ended on every exit,
  // including an abort.
  auto self = shared_from_this();
  struct EndGuard {
    Session* s;
    ~EndGuard() { s->loop_ended(); }
  } guard{this};
  // Counts consecutive rounds that never activated a session.
  std::uint32_t failures = 0;
  for (;;) {
    Outcome outcome = co_await connect_and_serve();
    // Taking the channel out of channel_ makes exchange refuse new requests while this channel is
    // closed or aborted.
    auto channel = std::move(channel_);
    // A closed outcome comes from disconnect: pending requests fail, the channel is closed in
    // order, and the loop stops.
    if (outcome.closed) {
      set_transport_up(false);
      fail_pending(not_connected_error());
      if (channel) co_await channel->close();
      break;
    }
    // An outcome without an error is reported as a lost connection.
    UaError error =
        outcome.error.value_or(UaError{status::BadConnectionClosed, "The connection was lost"});
    {
      // Before the transport reads as down: whoever waits for that reads the reason next.
      std::lock_guard lk(error_mutex_);
      last_error_ = error;
      // outage_error_ keeps the first error of an outage. It is replaced only by a round that had
      // activated, or when none is recorded yet, so failed reconnects update only last_error_.
      if (activated_this_round_ || !outage_error_) outage_error_ = error;
    }
    set_transport_up(false);
    fail_pending(error);
    // A channel whose outcome asks for closing is closed in order; any other is aborted.
    if (channel && outcome.close_channel)
      co_await channel->close();
    else if (channel)
      channel->abort();
    // A refusal while the channel and session are being established ends the loop: another
    // attempt would be refused the same way. So does a server that failed a check of its
    // session's answers here.
    if (closing_ || server_refused_by_checks_ ||
        (!activated_this_round_ && refusal_of(error) != Refusal::None))
      break;
    // For example, with a retry limit of 3, rounds that fail without activating give failures 1, 2
    // and 3 and are retried, while a fourth stops the loop. A round that had activated resets the
    // count to 0, so its reconnect starts without a pause.
    failures = activated_this_round_ ? 0 : failures + 1;
    if (failures > config_.session_retry_limit) {
      gave_up_ = true;
      break;
    }
    if (failures > 0) co_await pause_until(runtime::Clock::now() + retry_pause(config_, failures));
    if (closing_) break;
    // Attempts are numbered from 1 upward after failures. A round that activates resets the number
    // to 0.
    set_reconnect_attempt(failures + 1);
  }
}

void Session::loop_ended() {
  // Closing first makes later exchange calls refuse. Pending requests fail before the state reads
  // NotConnected, and ended_ is set last for wait_ended.
  set_transport_up(false);
  closing_ = true;
  fail_pending(not_connected_error());
  if (channel_) {
    channel_->abort();
    channel_.reset();
  }
  set_state(SessionState::NotConnected);
  end_waiters_.locked([this] {
    ended_.store(true);
    end_waiters_.wake_all_locked();
  });
}

asio::awaitable<Session::Outcome> Session::connect_and_serve() {
  using namespace asio::experimental::awaitable_operators;
  // Reset each round so that run can tell whether this round reached an active session.
  activated_this_round_ = false;
  ChannelConfig cc;
  cc.endpoint_url = address_;
  cc.mode = endpoint_.security_mode;
  cc.policy = policy_;
  cc.requested_lifetime_ms = config_.secure_channel_lifetime_ms;
  cc.transport = config_.transport;
  cc.decode_limits = config_.decode_limits;
  auto opened = co_await runtime::with_timeout(SecureChannel::open(url_, std::move(cc)),
                                               config_.request_timeout);
  // An empty result from with_timeout means the channel did not open within the request time-out.
  if (!opened)
    co_return Outcome{false, UaError{status::BadTimeout, "Opening the secure channel timed out"}};
  if (!*opened) co_return Outcome{false, opened->error()};
  channel_ = std::shared_ptr<SecureChannel>(std::move(*opened).value());
  last_activity_ = runtime::Clock::now();
  // The read loop and the session flow race, and whichever ends first cancels the other. The read
  // loop ends only with a receive error. The session flow needs the read loop running for its
  // requests to be answered.
  auto r = co_await (read_loop(channel_) || session_flow());
  if (r.index() == 0) co_return Outcome{false, std::get<0>(std::move(r))};
  co_return std::get<1>(std::move(r));
}

asio::awaitable<UaError> Session::read_loop(std::shared_ptr<SecureChannel> channel) {
  for (;;) {
    auto message = co_await channel->receive();
    if (!message) co_return std::move(message).take_error();
    last_activity_ = runtime::Clock::now();
    auto it = pending_.find(message->request_id);
    if (it == pending_.end()) continue;  // the caller gave up waiting
    auto pending = it->second;
    pending_.erase(it);
    complete(*pending, std::move(message->body), true);
  }
}

asio::awaitable<Session::Outcome> Session::session_flow() {
  using namespace asio::experimental::awaitable_operators;
  // Closing before a session is set up ends the round without creating one.
  if (closing_) co_return Outcome{true, std::nullopt};
  auto activated = co_await activate_or_create();
  // activate_or_create has already created the session anew where the server had dropped it,
  // so a refusal here is about the identity itself.
  if (!activated) {
    // A failure that is not a refusal, such as a time-out, is returned for run to retry.
    if (refusal_of(activated.error()) == Refusal::None) co_return Outcome{false, activated.error()};
    // The loop ends: the session the server created for this login is closed rather than left
    // to its time-out, or refused logins would fill the server's session slots.
    co_await close_refused_session();
    co_return Outcome{false, activated.error(), true};
  }
  activated_this_round_ = true;
  // The transport is raised before activated_step_ so that the step's own calls pass exchange's
  // check. Connected is set only after the step, so wait_until_settled sees it finished.
  set_reconnect_attempt(0);
  set_transport_up(true);
  if (activated_step_) co_await activated_step_(shared_from_this());
  set_state(SessionState::Connected);
  auto r = co_await (housekeeping() || while_up());
  // while_up only ends by being cancelled, so the value read is always housekeeping's outcome.
  co_return std::get<0>(std::move(r));
}

asio::awaitable<void> Session::while_up() {
  if (while_up_task_) co_await while_up_task_(shared_from_this());
  // Nothing more to do until the transport goes down, which cancels this wait.
  asio::steady_timer forever(strand_, runtime::Clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<Session::Outcome> Session::housekeeping() {
  for (;;) {
    if (closing_) {
      co_await close_session();
      co_return Outcome{true, std::nullopt};
    }
    // Sleeps until the earlier of the keep-alive time and the channel's renewal time, or until
    // woken.
    auto keep_alive_at = last_activity_ + config_.keep_alive_interval;
    co_await pause_until(std::min(keep_alive_at, channel_->renewal_time()));
    // Woken for closing: loop back so the check above closes the session.
    if (closing_) continue;
    if (channel_->renewal_due()) {
      auto renewed = co_await channel_->renew();
      if (!renewed) co_return Outcome{false, renewed.error()};
    }
    // read_loop refreshes last_activity_ on every received message, so this read goes out only
    // after a full quiet interval. For example, a 10 s interval and 30 s time-out give a 20 s
    // bound; a 5 s time-out gives 5 s.
    if (runtime::Clock::now() >= last_activity_ + config_.keep_alive_interval) {
      ReadRequest req;
      req.max_age = 0;
      req.timestamps_to_return = TimestampsToReturn::Neither;
      ReadValueId state;
      // A single read of the server's state value, whose answer serves only as proof of life.
      state.node_id = NodeId(ids::Server_ServerStatus_State);
      state.attribute_id = attribute_ids::Value;
      req.nodes_to_read.push_back(std::move(state));
      // However long the request time-out lets ordinary calls take, a server that has been silent
      // for a keep-alive interval and leaves this read unanswered for two more is taken for gone.
      const auto bound = std::min<runtime::Clock::duration>(config_.request_timeout,
                                                            2 * config_.keep_alive_interval);
      auto answered =
          co_await runtime::with_timeout(call_impl<ReadResponse>(std::move(req), false), bound);
      if (!answered)
        co_return Outcome{
            false,
            UaError{
                status::BadTimeout,
                fmt::format("No answer to the keep-alive read within {} ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(bound).count())}};
      auto& r = *answered;
      if (!r) {
        // The next round then creates a fresh session instead of reactivating this token.
        if (session_gone(r.error().status)) session_lost_ = true;
        co_return Outcome{false, r.error()};
      }
    }
  }
}

asio::awaitable<UaResult<void>> Session::activate_or_create() {
  bool created = false;
  // Creates a session when there is no token yet or it was marked lost; otherwise it tries to
  // reactivate on the new channel. If the server says the session is gone, it creates one just
  // once and activates again, and `created` prevents a second create.
  if (authentication_token_.is_null() || session_lost_) {
    UA_CO_TRYV(co_await create_session());
    created = true;
  }
  auto r = co_await activate_session();
  if (!r && !created && session_gone(r.error().status)) {
    UA_CO_TRYV(co_await create_session());
    r = co_await activate_session();
  }
  co_return r;
}

asio::awaitable<UaResult<void>> Session::create_session() {
  CreateSessionRequest req;
  req.client_description.application_uri = String(config_.application_uri);
  req.client_description.product_uri = String(config_.product_uri);
  req.client_description.application_name.text = String(config_.application_name);
  req.client_description.application_type = ApplicationType::Client;
  req.endpoint_url = endpoint_.endpoint_url;
  req.session_name = String(fmt::format("{} session", config_.application_name));
  // A fresh 32-byte nonce for every CreateSession, kept for checking the server's signature.
  client_nonce_.assign(kSessionNonceLength, 0);
  if (RAND_bytes(client_nonce_.data(), static_cast<int>(client_nonce_.size())) != 1)
    co_return UaError{status::BadInternalError, "No random bytes for the session nonce"};
  req.client_nonce = ByteString(client_nonce_);
  auto cert = policy_->local_certificate();
  if (!cert.empty()) req.client_certificate = ByteString(cert.data(), cert.size());
  req.requested_session_timeout = static_cast<double>(config_.session_timeout.count());
  req.max_response_message_size = config_.transport.max_message_size;
  UA_CO_TRY(auto resp, co_await call_impl<CreateSessionResponse>(std::move(req), true));
  // The signature is checked only when the endpoint signs or encrypts.
  if (endpoint_.security_mode != MessageSecurityMode::None) {
    // The server proves that it holds its certificate's key by signing our certificate and nonce.
    auto ok = crypto::verify_server_signature(
        *policy_, cert, client_nonce_,
        {resp.server_signature.algorithm.str(), resp.server_signature.signature.bytes()});
    if (!ok) {
      // Another attempt meets the same server, or the same one in the middle.
      server_refused_by_checks_ = true;
      co_return UaError{status::BadApplicationSignatureInvalid, ok.error()};
    }
  }
  // Checks the server's nonce, its certificate against the endpoint's, and its endpoint list
  // against the advertised one.
  UA_CO_TRYV(check_created_session(resp));
  // Only now has the server proved that it holds its certificate's key and passed every check.
  if (auto trusted = policy_->trust_server(); !trusted) {
    server_refused_by_checks_ = true;
    co_return UaError{status::BadCertificateUntrusted, trusted.error()};
  }
  // These are stored only after every check has passed, so a rejected answer leaves the previous
  // token and server nonce in place.
  session_id_ = resp.session_id;
  authentication_token_ = resp.authentication_token;
  server_nonce_ = resp.server_nonce.bytes();
  server_certificate_ = resp.server_certificate;
  // A recreated session is not lost, so the following rounds reactivate it.
  session_lost_ = false;
  co_return UaResult<void>{};
}

// For example, under Sign a 16-byte nonce fails with BadNonceInvalid and a 32-byte one passes.
// With security mode None, any length passes, including empty.
UaResult<void> Session::check_server_nonce(const ByteString& nonce, std::string_view service) {
  // The nonce is what the client's signature and an encrypted password are bound to; a short one
  // lets them be replayed.
  if (endpoint_.security_mode == MessageSecurityMode::None || nonce.size() >= kSessionNonceLength)
    return {};
  server_refused_by_checks_ = true;
  return UaError{status::BadNonceInvalid,
                 fmt::format("The server's nonce in its {} answer has {} bytes; at least {} are "
                             "required",
                             service, nonce.size(), kSessionNonceLength)};
}

UaResult<void> Session::check_created_session(const CreateSessionResponse& resp) {
  UA_TRYV(check_server_nonce(resp.server_nonce, "CreateSession"));
  if (endpoint_.security_mode != MessageSecurityMode::None &&
      !crypto::same_leaf_certificate(resp.server_certificate.bytes(),
                                     endpoint_.server_certificate.bytes())) {
    server_refused_by_checks_ = true;
    return UaError{status::BadCertificateInvalid,
                   "The server's certificate in its CreateSession answer is not the endpoint's"};
  }
  // A non-empty result describes how the answer's endpoints differ from the advertised ones.
  if (auto difference =
          endpoint_list_difference(advertised_, resp.server_endpoints, endpoint_.endpoint_url)) {
    server_refused_by_checks_ = true;
    return UaError{status::BadSecurityChecksFailed,
                   fmt::format("The endpoints in the server's CreateSession answer differ from "
                               "those it advertised: {}; the advertised list may have been "
                               "altered on the way",
                               *difference)};
  }
  return {};
}

// Builds an anonymous or user-name token under the endpoint's token policy for this identity. The
// password is sent as text only when password_protection yields nothing; otherwise it is encrypted
// under a policy obtained for that protection and bound to the current server nonce.
UaResult<ExtensionObject> Session::identity_token() {
  const bool anonymous = identity_.kind == UserIdentity::Kind::Anonymous;
  const UserTokenPolicy* token_policy = UA_TRY(user_token_policy(endpoint_, identity_.kind));
  if (anonymous) {
    AnonymousIdentityToken t;
    t.policy_id = token_policy->policy_id;
    return make_extension_object(std::move(t));
  }
  UserNameIdentityToken t;
  t.policy_id = token_policy->policy_id;
  t.user_name = String(identity_.user_name);
  const std::string& password = identity_.password.reveal();
  auto protection = UA_TRY(password_protection(endpoint_, *token_policy));
  if (!protection) {
    // Inside a channel that encrypts, under a token policy of None.
    t.password = ByteString::from_text(password);
    return make_extension_object(std::move(t));
  }
  // The nonce checked here comes from the last CreateSession or ActivateSession answer.
  if (server_nonce_.size() < kSessionNonceLength) {
    server_refused_by_checks_ = true;
    return UaError{status::BadNonceInvalid,
                   "The server's nonce is too short to protect the password"};
  }
  SecurityPolicyRequest request = security_policy_request(endpoint_, *protection, address_);
  request.certificate_store = config_.certificate_store;
  auto token_security = config_.security_policies(request);
  // refusal_of treats this status as a security-policy refusal, so the loop stops rather than
  // retrying.
  if (!token_security) return UaError{status::BadSecurityPolicyRejected, token_security.error()};
  auto secret = crypto::encrypt_password(**token_security, password, server_nonce_);
  // refusal_of counts this status as a user refusal.
  if (!secret) return UaError{status::BadIdentityTokenInvalid, secret.error()};
  t.password = ByteString(std::move(secret->data));
  if (secret->algorithm) t.encryption_algorithm = String(*secret->algorithm);
  return make_extension_object(std::move(t));
}

asio::awaitable<UaResult<void>> Session::activate_session() {
  ActivateSessionRequest req;
  // The client signs the server's certificate and nonce, and only when the endpoint signs or
  // encrypts.
  if (endpoint_.security_mode != MessageSecurityMode::None) {
    auto signature =
        crypto::make_client_signature(*policy_, server_certificate_.bytes(), server_nonce_);
    if (!signature) co_return UaError{status::BadSecurityChecksFailed, signature.error()};
    req.client_signature.algorithm = String(std::move(signature->algorithm));
    req.client_signature.signature = ByteString(std::move(signature->signature));
  }
  UA_CO_TRY(req.user_identity_token, identity_token());
  UA_CO_TRY(auto resp, co_await call_impl<ActivateSessionResponse>(std::move(req), true));
  UA_CO_TRYV(check_server_nonce(resp.server_nonce, "ActivateSession"));
  // Each answer carries a new nonce, which the next activation's signature and password encryption
  // use.
  server_nonce_ = resp.server_nonce.bytes();
  co_return UaResult<void>{};
}

asio::awaitable<void> Session::close_refused_session() {
  // Without a token, no session was created, so there is nothing to close.
  if (authentication_token_.is_null()) co_return;
  (void)co_await runtime::with_timeout(close_session(), kRefusedSessionCloseBound);
  authentication_token_ = NodeId();
}

asio::awaitable<void> Session::close_session() {
  if (authentication_token_.is_null()) co_return;
  CloseSessionRequest req;
  // Subscriptions are deleted along with the session.
  req.delete_subscriptions = true;
  (void)co_await call_impl<CloseSessionResponse>(std::move(req), true);
  // Cleared whether or not the server answered, so the next round creates a new session.
  authentication_token_ = NodeId();
}

}  // namespace vellora::opcua
