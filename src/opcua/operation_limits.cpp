/*
 * Reads a server's operation limits once per session and uses them to split Read, Write and Browse
 * requests into calls within those limits. operation_limits reads five capability nodes and keeps
 * the result in a process-wide cache keyed by the session's weak pointer, so later calls reuse it.
 * browse_gate keeps one BrowseGate per session in the same cache, sized from the
 * continuation-point limit. in_batches cuts a request into batch_sizes pieces and joins their
 * results in order. read_isolating_failures also halves a failing Read until the items that fail
 * alone are found and marked. A limit of 0 means unlimited throughout.
 */
#include "opcua/operation_limits.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "opcua/node_ids.h"
#include "opcua/services.h"
#include "opcua/session.h"

namespace vellora::opcua {
namespace {

// Kept beside the sessions rather than in them: the stack's session knows nothing of the
// capabilities of its server. Entries of ended sessions are swept as new ones come.
struct LimitsCache {
  // Guards both maps; it is held only around lookups and insertions, never across a co_await.
  std::mutex m;
  // owner_less compares by control block, so a session's shared_ptr finds its entry, and expired
  // entries stay comparable until they are swept.
  std::map<std::weak_ptr<Session>, OperationLimits, std::owner_less<>> by_session;
  std::map<std::weak_ptr<Session>, std::shared_ptr<BrowseGate>, std::owner_less<>> gates;
};

LimitsCache& cache() {
  static LimitsCache c;
  return c;
}

std::uint32_t limit_of(const DataValue& v) {
  // A bad status, a missing value or an unknown type each become 0, which the batching reads as no
  // limit. For example, a UInt32 of 1000 gives 1000, while a bad status gives 0.
  if (v.status && v.status->is_bad()) return 0;
  if (!v.value) return 0;
  if (auto* u = v.value->get_if<UInt32>()) return *u;
  // Some servers type the limits as other integers; a negative or zero one is no limit.
  if (auto* i = v.value->get_if<Int32>()) return *i > 0 ? static_cast<std::uint32_t>(*i) : 0;
  if (auto* u16 = v.value->get_if<UInt16>()) return *u16;
  if (auto* u64 = v.value->get_if<UInt64>())
    return *u64 > 0xffffffffu ? 0 : static_cast<std::uint32_t>(*u64);
  return 0;
}

// One call when the items fit (its results as the server sent them, however many: the caller
// matches them by position); otherwise as few calls as the limit allows, each of which must answer
// one result per item, since results of a short batch could not be placed.
template <class Item, class Out, class Call>
asio::awaitable<UaResult<std::vector<Out>>> in_batches(std::vector<Item> items, std::uint32_t limit,
                                                       std::string_view service, Call call) {
  // A zero limit or a request that fits skips the batching, so an empty item list still makes one
  // call.
  if (limit == 0 || items.size() <= limit) co_return co_await call(std::move(items));
  std::vector<Out> joined;
  joined.reserve(items.size());
  std::size_t at = 0;
  for (std::size_t n : batch_sizes(items.size(), limit)) {
    std::vector<Item> batch(std::make_move_iterator(items.begin() + at),
                            std::make_move_iterator(items.begin() + at + n));
    at += n;
    auto part = co_await call(std::move(batch));
    // The first failing batch ends the whole request, and the results joined so far are dropped.
    if (!part) co_return std::move(part).take_error();
    auto checked = one_per_item(std::move(part).value(), n, service);
    if (!checked) co_return std::move(checked).take_error();
    for (auto& r : *checked) joined.push_back(std::move(r));
  }
  co_return joined;
}

}  // namespace

// A count of 0 gives no sizes. A count of 2500 with a limit of 1000 gives 1000, 1000 and 500, and
// the last batch takes the remainder.
std::vector<std::size_t> batch_sizes(std::size_t count, std::uint32_t limit) {
  std::vector<std::size_t> sizes;
  if (limit == 0 || count <= limit) {
    if (count > 0) sizes.push_back(count);
    return sizes;
  }
  for (std::size_t left = count; left > 0;) {
    std::size_t n = std::min<std::size_t>(left, limit);
    sizes.push_back(n);
    left -= n;
  }
  return sizes;
}

asio::awaitable<OperationLimits> operation_limits(std::shared_ptr<Session> session) {
  auto& c = cache();
  {
    std::lock_guard lk(c.m);
    // The lock is released before the Read below, so two callers may both miss and both read. The
    // later result replaces the earlier one.
    auto it = c.by_session.find(session);
    if (it != c.by_session.end()) co_return it->second;
  }
  std::vector<ReadValueId> nodes;
  for (std::uint32_t id : {ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead,
                           ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite,
                           ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse,
                           ids::Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall,
                           ids::Server_ServerCapabilities_MaxBrowseContinuationPoints}) {
    ReadValueId r;
    r.node_id = NodeId(id);
    r.attribute_id = attribute_ids::Value;
    nodes.push_back(std::move(r));
  }
  // This is the plain Read service, since the limits that read_within_limits would need are not
  // known yet.
  auto values = co_await read(*session, std::move(nodes), TimestampsToReturn::Neither, 0);
  OperationLimits limits;
  // A failed Read yields all-zero limits, meaning no batching. Because it returns before caching,
  // the next call tries again.
  if (!values) co_return limits;
  limits.max_nodes_per_read = limit_of((*values)[0]);
  limits.max_nodes_per_write = limit_of((*values)[1]);
  limits.max_nodes_per_browse = limit_of((*values)[2]);
  limits.max_monitored_items_per_call = limit_of((*values)[3]);
  // The fifth value is used only when the answer holds it; otherwise continuation points count as
  // unlimited.
  limits.max_browse_continuation_points = values->size() > 4 ? limit_of((*values)[4]) : 0;
  std::lock_guard lk(c.m);
  // Expired entries are swept just before each insertion, so the map does not grow with ended
  // sessions.
  std::erase_if(c.by_session, [](const auto& kv) { return kv.first.expired(); });
  c.by_session[session] = limits;
  co_return limits;
}

namespace {

// One Read call, its answer decoded within `budget` when there is one.
auto read_call(std::shared_ptr<Session> session, TimestampsToReturn timestamps, double max_age,
               AnswerBudget* budget) {
  // The lambda holds its own shared_ptr to the session. The caller must keep `budget` alive for
  // every call made through it.
  return [session = std::move(session), timestamps, max_age, budget](
             std::vector<ReadValueId> batch) -> asio::awaitable<UaResult<std::vector<DataValue>>> {
    ReadRequest req;
    req.max_age = max_age;
    req.timestamps_to_return = timestamps;
    req.nodes_to_read = std::move(batch);
    UA_CO_TRY(auto resp, co_await session->call<ReadResponse>(std::move(req), budget));
    co_return std::move(resp.results);
  };
}

// Reads `items` into out.values from `at` on, halving the part after a failure that may belong to
// one of its items. `whole` (the only call of the request) may answer short, as a plain Read may.
template <class Call>
asio::awaitable<UaResult<void>> read_in_halves(Call& call, std::vector<ReadValueId> items,
                                               std::size_t at, IsolatedRead& out, bool whole,
                                               const AnswerBudget* budget) {
  // call takes its batch by value, so `items` is copied and stays intact for the halving below.
  auto part = co_await call(items);
  if (part) {
    if (whole) {
      out.values = std::move(part).value();
      co_return UaResult<void>{};
    }
    UA_CO_TRY(auto checked, one_per_item(std::move(part).value(), items.size(), "Read"));
    std::move(checked.begin(), checked.end(), out.values.begin() + static_cast<std::ptrdiff_t>(at));
    co_return UaResult<void>{};
  }
  // Smaller parts cannot help when all the answers together are too large.
  if (!may_fail_for_an_item(part.error()) || (budget && budget->exceeded()))
    co_return std::move(part).take_error();
  // A whole request has no slots yet. They are made now so that the halves can fill them by
  // position.
  if (whole) out.values.resize(items.size());
  // A single item that still fails gets an empty DataValue with the error's status, and its index
  // is added to failed_alone, so one bad item does not fail the rest.
  if (items.size() == 1) {
    out.values[at] = DataValue{};
    out.values[at].status = part.error().status;
    out.failed_alone.push_back(at);
    co_return UaResult<void>{};
  }
  // For example, 5 items split into 2 at `at` and 3 at at+2. A connection-wide failure in the
  // first half stops the read before the second half runs.
  const std::size_t half = items.size() / 2;
  std::vector<ReadValueId> second(std::make_move_iterator(items.begin() + half),
                                  std::make_move_iterator(items.end()));
  items.resize(half);
  UA_CO_TRYV(co_await read_in_halves(call, std::move(items), at, out, false, budget));
  co_return co_await read_in_halves(call, std::move(second), at + half, out, false, budget);
}

}  // namespace

// Lists statuses that concern the connection, channel, session or server as a whole. Only those
// return false; any other failure may come from one item, so retrying smaller parts can help.
bool may_fail_for_an_item(const UaError& error) {
  static constexpr StatusCode kWholeConnection[] = {status::BadNotConnected,
                                                    status::BadConnectionClosed,
                                                    status::BadTimeout,
                                                    status::BadRequestTimeout,
                                                    status::BadSecureChannelClosed,
                                                    status::BadSecureChannelIdInvalid,
                                                    status::BadSessionClosed,
                                                    status::BadSessionIdInvalid,
                                                    status::BadSessionNotActivated,
                                                    status::BadServerHalted,
                                                    status::BadShutdown,
                                                    status::BadServerNotConnected,
                                                    status::BadCommunicationError,
                                                    status::BadTcpInternalError,
                                                    status::BadRequestInterrupted,
                                                    status::BadRequestCancelledByClient,
                                                    status::BadSecurityChecksFailed,
                                                    status::BadTooManySessions};
  const StatusCode code = error.status.code();
  return std::find(std::begin(kWholeConnection), std::end(kWholeConnection), code) ==
         std::end(kWholeConnection);
}

// The limits are fetched before the lock is taken, since they may need a Read.
asio::awaitable<std::shared_ptr<BrowseGate>> browse_gate(std::shared_ptr<Session> session) {
  const auto limits = co_await operation_limits(session);
  auto& c = cache();
  std::shared_ptr<BrowseGate> gate;
  {
    std::lock_guard lk(c.m);
    auto it = c.gates.find(session);
    if (it != c.gates.end()) {
      gate = it->second;
    } else {
      // Expired gates are swept only when a new one is added.
      std::erase_if(c.gates, [](const auto& kv) { return kv.first.expired(); });
      gate = std::make_shared<BrowseGate>(limits.max_browse_continuation_points);
      c.gates.emplace(session, gate);
    }
  }
  // Found and new gates alike take the continuation-point limit just fetched.
  gate->set_limit(limits.max_browse_continuation_points);
  co_return gate;
}

asio::awaitable<UaResult<std::vector<DataValue>>> read_within_limits(
    std::shared_ptr<Session> session, std::vector<ReadValueId> nodes, TimestampsToReturn timestamps,
    double max_age, AnswerBudget* budget) {
  const auto limits = co_await operation_limits(session);
  co_return co_await in_batches<ReadValueId, DataValue>(
      std::move(nodes), limits.max_nodes_per_read, "Read",
      read_call(std::move(session), timestamps, max_age, budget));
}

asio::awaitable<UaResult<IsolatedRead>> read_isolating_failures(std::shared_ptr<Session> session,
                                                                std::vector<ReadValueId> nodes,
                                                                TimestampsToReturn timestamps,
                                                                double max_age,
                                                                AnswerBudget* budget) {
  const auto limits = co_await operation_limits(session);
  auto call = read_call(std::move(session), timestamps, max_age, budget);
  IsolatedRead out;
  const auto sizes = batch_sizes(nodes.size(), limits.max_nodes_per_read);
  // Zero or one batch means the request is read as a whole, and its answer may be short. With
  // several batches, every batch must answer one result per item into the pre-sized slots.
  if (sizes.size() <= 1) {
    UA_CO_TRYV(co_await read_in_halves(call, std::move(nodes), 0, out, true, budget));
    co_return out;
  }
  out.values.resize(nodes.size());
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    std::vector<ReadValueId> batch(std::make_move_iterator(nodes.begin() + at),
                                   std::make_move_iterator(nodes.begin() + at + n));
    UA_CO_TRYV(co_await read_in_halves(call, std::move(batch), at, out, false, budget));
    at += n;
  }
  co_return out;
}

asio::awaitable<UaResult<std::vector<StatusCode>>> write_within_limits(
    std::shared_ptr<Session> session, std::vector<WriteValue> values) {
  const auto limits = co_await operation_limits(session);
  // [&] captures this coroutine's own session parameter, which lives in its frame until in_batches
  // completes.
  co_return co_await in_batches<WriteValue, StatusCode>(
      std::move(values), limits.max_nodes_per_write, "Write",
      [&](std::vector<WriteValue> batch) -> asio::awaitable<UaResult<std::vector<StatusCode>>> {
        WriteRequest req;
        req.nodes_to_write = std::move(batch);
        UA_CO_TRY(auto resp, co_await session->call<WriteResponse>(std::move(req)));
        co_return std::move(resp.results);
      });
}

asio::awaitable<UaResult<std::vector<BrowseResult>>> browse_within_limits(
    std::shared_ptr<Session> session, std::vector<BrowseDescription> nodes,
    std::uint32_t max_references_per_node) {
  const auto limits = co_await operation_limits(session);
  co_return co_await in_batches<BrowseDescription, BrowseResult>(
      std::move(nodes), limits.max_nodes_per_browse, "Browse",
      [&](std::vector<BrowseDescription> batch)
          -> asio::awaitable<UaResult<std::vector<BrowseResult>>> {
        BrowseRequest req;
        // The same per-node reference limit goes into every batch.
        req.requested_max_references_per_node = max_references_per_node;
        req.nodes_to_browse = std::move(batch);
        UA_CO_TRY(auto resp, co_await session->call<BrowseResponse>(std::move(req)));
        co_return std::move(resp.results);
      });
}

}  // namespace vellora::opcua
