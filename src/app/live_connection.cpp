/*
 * Implements the live connection and its poll signal. Accessors copy fields in or out under m_,
 * and the changes tied to a session (set_subscription_id, keep_items, close_if_holds,
 * show_transport) first compare the caller's session or subscriptions pointer with the current
 * one. A result made for a session that was since replaced is therefore dropped, not stored. The
 * hold coroutines pair the awaited lock with a shared_from_this handle. Starting and stopping the
 * poll task are ordered by the polling_ async mutex.
 */
#include "app/live_connection.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/timeout.h"

namespace vellora::app {

// The count is raised and the waiters woken under the same list lock, so a sleeper whose predicate
// checks wakes_ against `seen` cannot miss a wake that lands between its check and its suspension.
void PollSignal::wake() {
  list_.locked([this] {
    ++wakes_;
    list_.wake_all_locked();
  });
}

// Read under the list lock because wake() writes wakes_ there; the value is what a caller later
// passes to sleep as `seen`.
std::uint64_t PollSignal::wakes() {
  return list_.locked([this] { return wakes_; });
}

// The timer races the wait list through the awaitable `||` operator: whichever finishes first ends
// the sleep. A wake since `seen` makes the predicate true at once, e.g. seen = 3 and one wake
// gives wakes_ = 4, so the sleep returns without waiting.
asio::awaitable<void> PollSignal::sleep(std::chrono::milliseconds d, std::uint64_t seen) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (runtime::sleep_for(d) || list_.wait([this, seen] { return wakes_ != seen; }));
}

// The shared pointer is taken before the await, so the object stays alive while the coroutine
// waits and for as long as the returned hold lives.
asio::awaitable<ConnectionHold> LiveConnection::hold_commands() {
  ConnectionHold hold{shared_from_this(), {}};
  hold.lock = co_await command_.lock();
  co_return hold;
}

asio::awaitable<ConnectionHold> LiveConnection::hold_entry() {
  ConnectionHold hold{shared_from_this(), {}};
  hold.lock = co_await reserved_.lock();
  co_return hold;
}

asio::awaitable<ConnectionHold> LiveConnection::hold_subscription() {
  ConnectionHold hold{shared_from_this(), {}};
  hold.lock = co_await subscription_lock_.lock();
  co_return hold;
}

// Builds the hold only after try_lock succeeded; on failure nothing is locked and the caller gets
// nullopt.
std::optional<ConnectionHold> LiveConnection::try_hold_subscription() {
  if (!subscription_lock_.try_lock()) return std::nullopt;
  return ConnectionHold{shared_from_this(), runtime::AsyncLock(&subscription_lock_)};
}

std::size_t LiveConnection::queued_item_requests() const {
  std::lock_guard lk(m_);
  return item_requests_.size();
}

void LiveConnection::queue_item_request(std::shared_ptr<ItemRequest> request) {
  std::lock_guard lk(m_);
  item_requests_.push_back(std::move(request));
}

// std::exchange moves the whole vector out and leaves an empty one, so each queued request reaches
// exactly one taker.
std::vector<std::shared_ptr<ItemRequest>> LiveConnection::take_item_requests() {
  std::lock_guard lk(m_);
  return std::exchange(item_requests_, {});
}

// The subscription id and items are cleared because they belonged to the previous session's
// subscription; the old event-loop handle is replaced, not aborted.
void LiveConnection::open(std::shared_ptr<opcua::Session> session,
                          std::shared_ptr<opcua::Subscriptions> subscriptions,
                          runtime::TaskHandle event_loop) {
  std::lock_guard lk(m_);
  status_ = "connected";
  connected_ = true;
  session_ = std::move(session);
  subscriptions_ = std::move(subscriptions);
  event_loop_task_ = std::move(event_loop);
  subscription_id_.reset();
  items_.clear();
}

void LiveConnection::close(std::string status) {
  std::lock_guard lk(m_);
  close_locked(std::move(status));
}

// Requires m_ held. close_if_holds compares and clears within one hold of m_ through it.
void LiveConnection::close_locked(std::string status) {
  connected_ = false;
  status_ = std::move(status);
  session_.reset();
  subscriptions_.reset();
  event_loop_task_.reset();
  subscription_id_.reset();
  items_.clear();
}

// Compares handles by pointer identity; when both the stored session and `session` are null, it
// still matches and closes.
bool LiveConnection::close_if_holds(const std::shared_ptr<opcua::Session>& session,
                                    std::string status) {
  std::lock_guard lk(m_);
  if (session_ != session) return false;
  close_locked(std::move(status));
  return true;
}

// Unlike close_if_holds, keeps the session, subscriptions and items; only the flag and the status
// change.
bool LiveConnection::show_transport(const std::shared_ptr<opcua::Session>& session, bool up,
                                    std::string status) {
  std::lock_guard lk(m_);
  if (session_ != session) return false;
  connected_ = up;
  status_ = std::move(status);
  return true;
}

// Item ids come from the map's values, in the unordered map's unspecified order; nothing is
// changed here.
LiveConnection::Closed LiveConnection::to_close() const {
  std::lock_guard lk(m_);
  Closed out{session_, {subscriptions_, subscription_id_}, {}};
  out.items.reserve(items_.size());
  for (const auto& [node, item] : items_) out.items.push_back(item);
  return out;
}

bool LiveConnection::connected() const {
  std::lock_guard lk(m_);
  return connected_;
}

std::pair<bool, std::shared_ptr<opcua::Session>> LiveConnection::connected_session() const {
  std::lock_guard lk(m_);
  return {connected_, session_};
}

std::string LiveConnection::status() const {
  std::lock_guard lk(m_);
  return status_;
}

std::shared_ptr<opcua::Session> LiveConnection::session() const {
  std::lock_guard lk(m_);
  return session_;
}

std::optional<runtime::TaskHandle> LiveConnection::event_loop_task() const {
  std::lock_guard lk(m_);
  return event_loop_task_;
}

LiveConnection::Subscription LiveConnection::subscription() const {
  std::lock_guard lk(m_);
  return {subscriptions_, subscription_id_};
}

void LiveConnection::set_subscription_id(const std::shared_ptr<opcua::Subscriptions>& made_in,
                                         std::uint32_t id) {
  std::lock_guard lk(m_);
  // Made for the session that is still the connection's: otherwise it went with the old one.
  if (subscriptions_ == made_in) subscription_id_ = id;
}

// The subscriptions pointer is null when there is no session, which tells the caller there is
// nothing to delete on a server.
LiveConnection::Subscription LiveConnection::forget_subscription() {
  std::lock_guard lk(m_);
  Subscription had{session_ ? subscriptions_ : nullptr, subscription_id_};
  subscription_id_.reset();
  items_.clear();
  return had;
}

// Both the subscriptions pointer and the id must match, so items made for a subscription that was
// forgotten or replaced while they were being created are not kept. insert_or_assign overwrites a
// node's earlier item id.
bool LiveConnection::keep_items(const Subscription& made_in,
                                const std::vector<std::pair<std::string, std::uint32_t>>& items) {
  std::lock_guard lk(m_);
  if (subscriptions_ != made_in.subscriptions || subscription_id_ != made_in.id) return false;
  for (const auto& [node, item] : items) items_.insert_or_assign(node, item);
  return true;
}

std::optional<std::uint32_t> LiveConnection::item(const std::string& node_id) const {
  std::lock_guard lk(m_);
  auto it = items_.find(node_id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Indexes are in input order; a node id listed twice without an item is reported at each index.
std::vector<std::size_t> LiveConnection::without_item(
    const std::vector<std::string>& node_ids) const {
  std::vector<std::size_t> out;
  std::lock_guard lk(m_);
  for (std::size_t i = 0; i < node_ids.size(); ++i)
    if (!items_.contains(node_ids[i])) out.push_back(i);
  return out;
}

void LiveConnection::forget_item(const std::string& node_id) {
  std::lock_guard lk(m_);
  items_.erase(node_id);
}

std::size_t LiveConnection::item_count() const {
  std::lock_guard lk(m_);
  return items_.size();
}

// The polling lock is held across the check and the spawn, so two starts cannot both see no
// running task and spawn two. A finished task is replaced; spawn runs without m_ held.
asio::awaitable<void> LiveConnection::start_polling(PollSpawner spawn) {
  auto self = shared_from_this();
  auto held = co_await polling_.lock();
  {
    std::lock_guard lk(m_);
    if (poll_task_ && !poll_task_->is_finished()) co_return;
  }
  auto signal = std::make_shared<PollSignal>();
  auto task = spawn(signal);
  std::lock_guard lk(m_);
  poll_task_ = std::move(task);
  poll_signal_ = std::move(signal);
}

// Task and signal are taken out under m_ and acted on after it is released. stop() comes before
// abort(), so a task already past its last wait sees stopped() and sends nothing.
asio::awaitable<void> LiveConnection::stop_polling() {
  auto self = shared_from_this();
  auto held = co_await polling_.lock();
  std::optional<runtime::TaskHandle> task;
  std::shared_ptr<PollSignal> signal;
  {
    std::lock_guard lk(m_);
    task = std::exchange(poll_task_, {});
    signal = std::exchange(poll_signal_, {});
  }
  if (signal) signal->stop();
  if (task) task->abort();
}

// The signal is copied under m_ and woken outside it, so m_ is never held while the wait list's
// lock is taken; with no poll task nothing happens.
void LiveConnection::wake_polling() {
  std::shared_ptr<PollSignal> signal;
  {
    std::lock_guard lk(m_);
    signal = poll_signal_;
  }
  if (signal) signal->wake();
}

std::optional<runtime::TaskHandle> LiveConnection::poll_task() const {
  std::lock_guard lk(m_);
  return poll_task_;
}

}  // namespace vellora::app
