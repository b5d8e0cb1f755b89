#pragma once
// Subscriptions on a session: CreateSubscription, CreateMonitoredItems, DeleteMonitoredItems and
// DeleteSubscriptions, and the Publish pump that runs on the session's strand while the transport
// is up. The pump keeps two Publish requests outstanding, acknowledges every notification message
// in the next request, and calls the subscription's data-change handler on the session's strand,
// once per changed monitored item. An item's values are taken from the moment its creation is
// asked for: a first value published before the answer is taken is not lost.
//
// The ids handed out here are the client's own and stay valid across outages: when the server had
// to start a new session, its subscriptions are transferred to it, and those that cannot be are
// created anew with their monitored items; the server's new ids are mapped behind the scenes. A
// subscription the server no longer knows (Publish answers BadNoSubscription, or an
// acknowledgement BadSubscriptionIdInvalid) is created anew the same way.
//
// Notification messages are delivered in sequence: a gap in the sequence numbers (answers lost
// with a dropped connection) is filled with Republish for every missing message the server still
// holds before the later one is delivered.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "opcua/error.h"
#include "opcua/node_ids.h"
#include "opcua/structures.h"
#include "runtime/async_mutex.h"
#include "runtime/wait_list.h"

namespace vellora::opcua {

class Session;

struct SubscriptionParameters {
  double publishing_interval_ms = 1000;
  std::uint32_t lifetime_count = 30;
  std::uint32_t max_keep_alive_count = 10;
  std::uint32_t max_notifications_per_publish = 0;  // no limit
  std::uint8_t priority = 0;
  bool publishing_enabled = true;
};

struct SubscriptionInfo {
  std::uint32_t id = 0;  // the client's id
  double revised_publishing_interval_ms = 0;
  std::uint32_t revised_lifetime_count = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
};

struct MonitoredItemRequest {
  NodeId node_id;
  std::uint32_t attribute_id = attribute_ids::Value;
  String index_range;
  MonitoringMode monitoring_mode = MonitoringMode::Reporting;
  double sampling_interval_ms = 0;
  std::uint32_t queue_size = 0;
  bool discard_oldest = false;
};

struct MonitoredItem {
  std::uint32_t subscription_id = 0;  // the client's ids
  std::uint32_t id = 0;
  NodeId node_id;
  std::uint32_t attribute_id = attribute_ids::Value;
  double revised_sampling_interval_ms = 0;
  std::uint32_t revised_queue_size = 0;
};

// Called on the session's strand; it must not block.
using DataChangeHandler = std::function<void(const MonitoredItem& item, const DataValue& value)>;
// Completes once the handler's consumer takes more values. The pump awaits it before each Publish
// request and each Republish request of a gap: while the consumer falls behind no request goes out
// and the server keeps the values, so they come at the consumer's pace without a worker waiting.
// A message of many values is handed to the handler in slices, with a wait between two slices.
using DeliveryRoom = std::function<asio::awaitable<void>()>;

class Subscriptions : public std::enable_shared_from_this<Subscriptions> {
 public:
  struct Counters {
    std::uint64_t publish_responses = 0;
    std::uint64_t keep_alives = 0;
    std::uint64_t data_changes = 0;  // handler calls
    std::uint64_t transferred = 0;
    std::uint64_t recreated = 0;
    std::uint64_t republished = 0;  // missing messages fetched again
    std::uint64_t missed = 0;       // missing messages the server no longer held
  };

  // Installs the Publish pump as the session's while-up task; call it before Session::start, as
  // the task is taken up when the transport comes up. The session keeps only a weak
  // reference: the pump stops with the last handle to this object.
  static std::shared_ptr<Subscriptions> attach(std::shared_ptr<Session> session);

  asio::awaitable<UaResult<SubscriptionInfo>> create_subscription(SubscriptionParameters parameters,
                                                                  DataChangeHandler handler,
                                                                  DeliveryRoom room = {});
  // One result per request, in order; a bad status of the server for an item is that item's error.
  asio::awaitable<UaResult<std::vector<UaResult<MonitoredItem>>>> create_monitored_items(
      std::uint32_t subscription_id, std::vector<MonitoredItemRequest> items,
      TimestampsToReturn timestamps = TimestampsToReturn::Both);
  // One status per id, in order; an id this client does not know is BadMonitoredItemIdInvalid.
  asio::awaitable<UaResult<std::vector<StatusCode>>> delete_monitored_items(
      std::uint32_t subscription_id, std::vector<std::uint32_t> item_ids);
  // One status per id, in order; an id this client does not know is BadSubscriptionIdInvalid.
  asio::awaitable<UaResult<std::vector<StatusCode>>> delete_subscriptions(
      std::vector<std::uint32_t> subscription_ids);

  // The client's ids of every subscription held, in order.
  std::vector<std::uint32_t> ids() const;
  // The server's current ids behind the client's (for diagnostics).
  std::optional<std::uint32_t> server_subscription_id(std::uint32_t subscription_id) const;
  std::optional<std::uint32_t> server_item_id(std::uint32_t subscription_id,
                                              std::uint32_t item_id) const;
  Counters counters() const;

  explicit Subscriptions(std::shared_ptr<Session> session);

 private:
  struct Item {
    MonitoredItem info;
    MonitoredItemRequest request;
    std::uint32_t server_id = 0;  // 0 while the server has no item for it
    // The client handle its values come under: its id, until a faulted call made it again under a
    // fresh one.
    std::uint32_t handle = 0;
  };
  struct Sub {
    std::uint32_t id = 0;
    std::uint32_t server_id = 0;
    SubscriptionParameters parameters;
    TimestampsToReturn timestamps = TimestampsToReturn::Both;
    DataChangeHandler handler;
    DeliveryRoom room;
    NodeId session;     // the session the server holds it in
    bool lost = false;  // the server reported it gone
    // The sequence number of the last notification message taken; 0 before the first one of the
    // server's subscription (whose numbers start at 1).
    std::uint32_t last_sequence = 0;
    std::map<std::uint32_t, Item> items;
    // Client handle -> item id, for the items whose handle is not their id.
    std::map<std::uint32_t, std::uint32_t> renamed;

    // The item whose values come under `handle`, or none: a handle a faulted call left behind
    // names no item any more.
    Item* item_of(std::uint32_t handle);
    void erase_item(std::uint32_t id);
  };
  // A subscription as a Publish request found it: the client's id and the server's.
  struct Expected {
    std::uint32_t id;
    std::uint32_t server_id;
  };

  asio::awaitable<void> pump(std::shared_ptr<Session> session);
  asio::awaitable<void> lane(std::shared_ptr<Session> session);
  asio::awaitable<void> recover(std::shared_ptr<Session> session);
  asio::awaitable<bool> recreate(Session& session, std::uint32_t id);
  asio::awaitable<void> deliver(Session& session, PublishResponse response);
  asio::awaitable<void> take(std::uint32_t server_id, const NotificationMessage& message);
  // Marks as lost those of `subs` that the server still held under the same id; true if any.
  bool mark_lost(const std::vector<Expected>& subs);
  void mark_refused_acknowledgements(const std::vector<SubscriptionAcknowledgement>& acks,
                                     const std::vector<StatusCode>& results);
  CreateSubscriptionRequest subscription_request(const SubscriptionParameters& p) const;
  // A fresh client handle for the item `item_id`, from now on the one its values come under.
  std::uint32_t renew_handle(std::uint32_t subscription_id, std::uint32_t item_id);
  static MonitoredItemCreateRequest item_request(const MonitoredItemRequest& r,
                                                 std::uint32_t client_handle);
  void notify_changed();

  std::shared_ptr<Session> session_;
  runtime::AsyncMutex ops_;       // one structural change at a time, recovery included
  runtime::AsyncMutex delivery_;  // one notification message (with its gap) at a time, in order

  mutable std::mutex m_;
  std::map<std::uint32_t, Sub> subs_;
  std::map<std::uint32_t, std::uint32_t> by_server_id_;  // server id -> client id
  std::vector<SubscriptionAcknowledgement> acks_;
  NodeId current_session_;
  std::uint32_t next_id_ = 0;
  Counters counters_;

  runtime::detail::WaitList changed_;  // wakes lanes idle for want of subscriptions
  std::uint64_t generation_ = 0;       // under changed_'s lock
};

}  // namespace vellora::opcua
