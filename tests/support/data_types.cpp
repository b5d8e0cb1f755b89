#include "data_types.h"

#include <unordered_set>

#include "opcua/node_ids.h"
#include "opcua/services.h"
#include "opcua/session.h"
#include "runtime/timeout.h"

namespace vellora::opcua {
namespace {

// Nodes per Browse request: small enough for servers with a modest operation limit, large enough
// that a few hundred types take a handful of round trips.
constexpr std::size_t kBrowseBatch = 100;
// Continuation rounds per batch; a server that keeps handing out continuation points gets no more.
constexpr int kMaxContinuations = 50;

std::optional<NodeId> local_node(const ExpandedNodeId& id) {
  if (id.server_index != 0 || !id.namespace_uri.is_null()) return std::nullopt;
  return id.node_id;
}

BrowseDescription forward(const NodeId& node, std::uint32_t reference_type, NodeClass node_class) {
  BrowseDescription d;
  d.node_id = node;
  d.browse_direction = BrowseDirection::Forward;
  d.reference_type_id = NodeId(reference_type);
  d.include_subtypes = false;
  d.node_class_mask = static_cast<std::uint32_t>(node_class);
  d.result_mask = static_cast<std::uint32_t>(BrowseResultMask::All);
  return d;
}

// The references of each node, in the order asked; a node whose batch failed gets none.
asio::awaitable<std::vector<std::vector<ReferenceDescription>>> browse_all(
    Session& session, const std::vector<NodeId>& nodes, std::uint32_t reference_type,
    NodeClass node_class) {
  std::vector<std::vector<ReferenceDescription>> out(nodes.size());
  for (std::size_t start = 0; start < nodes.size(); start += kBrowseBatch) {
    const std::size_t end = std::min(nodes.size(), start + kBrowseBatch);
    std::vector<BrowseDescription> batch;
    for (std::size_t i = start; i < end; ++i)
      batch.push_back(forward(nodes[i], reference_type, node_class));
    auto results = co_await browse(session, std::move(batch), 0);
    if (!results) continue;
    // Index of the node each open continuation point belongs to.
    std::vector<std::size_t> open;
    std::vector<ByteString> points;
    for (std::size_t i = 0; i < results->size(); ++i) {
      auto& r = (*results)[i];
      if (r.status_code.is_bad()) continue;
      auto& refs = out[start + i];
      refs.insert(refs.end(), std::make_move_iterator(r.references.begin()),
                  std::make_move_iterator(r.references.end()));
      if (!r.continuation_point.is_null() && !r.continuation_point.bytes().empty()) {
        open.push_back(start + i);
        points.push_back(std::move(r.continuation_point));
      }
    }
    for (int round = 0; !points.empty() && round < kMaxContinuations; ++round) {
      auto next = co_await browse_next(session, points);
      if (!next) break;
      std::vector<std::size_t> still_open;
      std::vector<ByteString> next_points;
      for (std::size_t i = 0; i < next->size(); ++i) {
        auto& r = (*next)[i];
        if (r.status_code.is_bad()) continue;
        auto& refs = out[open[i]];
        refs.insert(refs.end(), std::make_move_iterator(r.references.begin()),
                    std::make_move_iterator(r.references.end()));
        if (!r.continuation_point.is_null() && !r.continuation_point.bytes().empty()) {
          still_open.push_back(open[i]);
          next_points.push_back(std::move(r.continuation_point));
        }
      }
      open = std::move(still_open);
      points = std::move(next_points);
    }
    if (!points.empty()) (void)co_await browse_next(session, std::move(points), true);
  }
  co_return out;
}

struct Walk {
  std::vector<ServerStructureType> found;
};

asio::awaitable<void> walk(Session& session, std::shared_ptr<Walk> w) {
  // The type tree, level by level.
  std::vector<NodeId> types;
  std::vector<QualifiedName> names;
  std::unordered_set<NodeId, NodeIdHash> seen{NodeId(ids::Structure)};
  std::vector<NodeId> level{NodeId(ids::Structure)};
  while (!level.empty()) {
    auto refs = co_await browse_all(session, level, ids::HasSubtype, NodeClass::DataType);
    std::vector<NodeId> next;
    for (auto& node_refs : refs) {
      for (auto& r : node_refs) {
        auto id = local_node(r.node_id);
        if (!id || !seen.insert(*id).second) continue;  // a loop in a broken model ends here
        types.push_back(*id);
        names.push_back(r.browse_name);
        next.push_back(*id);
      }
    }
    level = std::move(next);
  }
  // Each type's binary encoding; abstract types have none and are left out.
  auto encodings = co_await browse_all(session, types, ids::HasEncoding, NodeClass::Object);
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (auto& r : encodings[i]) {
      auto id = local_node(r.node_id);
      if (!id || r.browse_name.namespace_index != 0 ||
          r.browse_name.name.view() != "Default Binary")
        continue;
      w->found.push_back(ServerStructureType{types[i], *id, names[i]});
      break;
    }
  }
}

}  // namespace

void DataTypeRegistry::replace(std::vector<ServerStructureType> types) {
  auto t = std::make_shared<Tables>();
  t->types = std::move(types);
  for (std::size_t i = 0; i < t->types.size(); ++i) {
    t->by_encoding.emplace(t->types[i].binary_encoding_id, t->types[i]);
    t->by_data_type.emplace(t->types[i].data_type_id, i);
  }
  std::lock_guard lk(m_);
  tables_ = std::move(t);
}

std::shared_ptr<const DataTypeRegistry::Tables> DataTypeRegistry::tables() const {
  std::lock_guard lk(m_);
  return tables_;
}

std::optional<ServerStructureType> DataTypeRegistry::find_encoding(
    const NodeId& encoding_id) const {
  auto t = tables();
  auto it = t->by_encoding.find(encoding_id);
  if (it == t->by_encoding.end()) return std::nullopt;
  return it->second;
}

std::optional<ServerStructureType> DataTypeRegistry::find_data_type(
    const NodeId& data_type_id) const {
  auto t = tables();
  auto it = t->by_data_type.find(data_type_id);
  if (it == t->by_data_type.end()) return std::nullopt;
  return t->types[it->second];
}

std::size_t DataTypeRegistry::size() const { return tables()->types.size(); }

StructureView DataTypeRegistry::classify(const ExtensionObject& object) const {
  StructureView v;
  v.object = &object;
  if (object.body_kind != ExtensionObject::Body::ByteString) return v;
  if (auto type = find_encoding(object.encoding_id)) {
    v.decoded = true;
    v.data_type_id = type->data_type_id;
  } else if (object.is_decoded()) {
    v.decoded = true;
    v.data_type_id = object.data_type_id();
  }
  return v;
}

asio::awaitable<std::vector<ServerStructureType>> load_structure_types(
    Session& session, std::chrono::milliseconds bound) {
  auto w = std::make_shared<Walk>();
  (void)co_await runtime::with_timeout(walk(session, w), bound);
  co_return std::move(w->found);
}

namespace {

asio::awaitable<void> load_into(std::shared_ptr<Session> session,
                                std::shared_ptr<DataTypeRegistry> registry) {
  auto types = co_await load_structure_types(*session, session->config().request_timeout);
  // A walk that found nothing (the server refused every request) keeps what an earlier connection
  // loaded rather than forgetting every type.
  if (!types.empty() || registry->size() == 0) registry->replace(std::move(types));
}

}  // namespace

void load_data_types_on_activation(Session& session, std::shared_ptr<DataTypeRegistry> registry) {
  // Not a coroutine itself: the step object may be replaced while a load runs, so the load keeps
  // its own copies.
  session.set_activated_step(
      [registry](std::shared_ptr<Session> s) { return load_into(std::move(s), registry); });
}

}  // namespace vellora::opcua
