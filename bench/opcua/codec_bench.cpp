// Encoding and decoding of large service messages: the responses the client decodes, the requests
// it encodes, and the same requests through the session's own encode path (its buffers and header).
// Prints bytes per second of wire data.
#include <benchmark/benchmark.h>

#include "opcua/request_body.h"
#include "opcua/secure_channel.h"
#include "opcua/structures.h"
#include "encoded.h"

namespace vellora::opcua {
namespace {

// Items per message in every request and response built below.
constexpr int kCount = 10000;

// Results cycle through five value types by i % 5. Every seventh result gets status 0x40000000 and
// the rest 0, and source timestamps step back 10,000 ticks per index.
ReadResponse make_read_response() {
  ReadResponse r;
  r.response_header.timestamp = DateTime::now();
  r.response_header.request_handle = 1;
  r.results.reserve(kCount);
  const DateTime t0 = DateTime::now();
  for (int i = 0; i < kCount; ++i) {
    DataValue dv;
    switch (i % 5) {
      case 0:
        dv.value = Variant(i * 0.25);
        break;
      case 1:
        dv.value = Variant(int32_t{i});
        break;
      case 2:
        dv.value = Variant(i % 2 == 0);
        break;
      case 3:
        // i % 1000 makes the string texts repeat every 1000 results.
        dv.value = Variant(String("value " + std::to_string(i % 1000)));
        break;
      default:
        dv.value = Variant(DateTime{t0.ticks + i});
        break;
    }
    dv.status = StatusCode(i % 7 == 0 ? 0x40000000u : 0u);
    dv.source_timestamp = DateTime{t0.ticks - i * 10000};
    r.results.push_back(std::move(dv));
  }
  return r;
}

BrowseResponse make_browse_response() {
  BrowseResponse r;
  BrowseResult& result = r.results.emplace_back();
  result.continuation_point = ByteString();
  result.references.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    ReferenceDescription ref;
    ref.reference_type_id = NodeId(ids::HasComponent);
    ref.is_forward = true;
    std::string name = "Sensor" + std::to_string(i);
    ref.node_id = ExpandedNodeId{
        NodeId(2, String("Plant.Line1.Machine" + std::to_string(i % 50) + "." + name))};
    ref.browse_name = QualifiedName{2, String(name)};
    ref.display_name = LocalizedText{String("en"), String(name)};
    ref.node_class = NodeClass::Variable;
    ref.type_definition = ExpandedNodeId{NodeId(ids::BaseDataVariableType)};
    result.references.push_back(std::move(ref));
  }
  return r;
}

// Uses the same path naming as the browse response, so reads, writes and monitored items address
// the nodes browsing returned.
NodeId sensor(int i) {
  return NodeId(
      2, String("Plant.Line1.Machine" + std::to_string(i % 50) + ".Sensor" + std::to_string(i)));
}

ReadRequest make_read_request() {
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Both;
  r.nodes_to_read.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    ReadValueId& id = r.nodes_to_read.emplace_back();
    id.node_id = sensor(i);
    id.attribute_id = attribute_ids::Value;
  }
  return r;
}

WriteRequest make_write_request() {
  WriteRequest r;
  r.nodes_to_write.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    WriteValue& w = r.nodes_to_write.emplace_back();
    w.node_id = sensor(i);
    w.attribute_id = attribute_ids::Value;
    switch (i % 3) {
      case 0:
        w.value.value = Variant(i * 0.25);
        break;
      case 1:
        w.value.value = Variant(int32_t{i});
        break;
      default:
        w.value.value = Variant(String("value " + std::to_string(i % 1000)));
        break;
    }
  }
  return r;
}

// The page's tree probes: many small nodes of namespace 0 and 2, children of every class.
BrowseRequest make_browse_request() {
  BrowseRequest r;
  r.requested_max_references_per_node = 1000;
  r.nodes_to_browse.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    BrowseDescription& b = r.nodes_to_browse.emplace_back();
    // Every fourth probe browses ObjectsFolder in namespace 0; the others browse numeric node i in
    // namespace 2.
    b.node_id = i % 4 == 0 ? NodeId(ids::ObjectsFolder) : NodeId(2, static_cast<uint32_t>(i));
    b.browse_direction = BrowseDirection::Forward;
    b.reference_type_id = NodeId(ids::HierarchicalReferences);
    b.include_subtypes = true;
    b.node_class_mask = 0;
    b.result_mask = 0x3F;
  }
  return r;
}

CreateMonitoredItemsRequest make_create_monitored_items_request() {
  CreateMonitoredItemsRequest r;
  r.subscription_id = 7;
  r.timestamps_to_return = TimestampsToReturn::Both;
  r.items_to_create.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    MonitoredItemCreateRequest& item = r.items_to_create.emplace_back();
    item.item_to_monitor.node_id = sensor(i);
    item.item_to_monitor.attribute_id = attribute_ids::Value;
    item.monitoring_mode = MonitoringMode::Reporting;
    // The client handle equals the item's index, so each notification's handle maps back to the
    // item that produced it.
    item.requested_parameters.client_handle = static_cast<uint32_t>(i);
    item.requested_parameters.sampling_interval = 250;
    item.requested_parameters.queue_size = 1;
    item.requested_parameters.discard_oldest = true;
  }
  return r;
}

PublishResponse make_publish_response() {
  DataChangeNotification change;
  change.monitored_items.reserve(kCount);
  const DateTime t0 = DateTime::now();
  for (int i = 0; i < kCount; ++i) {
    MonitoredItemNotification& n = change.monitored_items.emplace_back();
    n.client_handle = static_cast<uint32_t>(i);
    // Even indices carry a Double and odd indices an Int32.
    n.value.value = i % 2 == 0 ? Variant(i * 0.25) : Variant(int32_t{i});
    n.value.source_timestamp = DateTime{t0.ticks - i * 10000};
    n.value.server_timestamp = t0;
  }
  PublishResponse r;
  r.subscription_id = 7;
  r.available_sequence_numbers = {41, 42};
  r.notification_message.sequence_number = 42;
  r.notification_message.publish_time = t0;
  // As a server sends it: the notification as an encoded body.
  std::vector<uint8_t> body;
  // The DataChangeNotification is encoded into its own buffer first. It is then stored as a
  // ByteString-bodied ExtensionObject, so the decode benchmark meets the notification as an
  // encoded body inside the response.
  Encoder e(body);
  encode(e, change);
  ExtensionObject& data = r.notification_message.notification_data.emplace_back();
  data.encoding_id = NodeId(DataChangeNotification::kBinaryEncodingId);
  data.body_kind = ExtensionObject::Body::ByteString;
  data.body = ByteString(std::move(body));
  return r;
}


template <class T>
void encode_bench(benchmark::State& state, const T& message) {
  std::vector<uint8_t> out;
  // The buffer is reserved up front to the message's encoded size, and clear() keeps that
  // capacity. Timed iterations therefore do not include growing the vector.
  out.reserve(testing::encoded_message(message).size());
  for (auto _ : state) {
    out.clear();
    Encoder e(out);
    encode_message(e, message);
    benchmark::DoNotOptimize(out.data());
  }
  // out holds the last encoding; the message never changes, so that size is the same for every
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
}

template <class T>
void decode_bench(benchmark::State& state, const T& message) {
  // The wire bytes are produced once, outside the timed loop, so only decoding is timed.
  const std::vector<uint8_t> wire = testing::encoded_message(message);
  for (auto _ : state) {
    auto decoded = decode_response<T>(wire);
    if (!decoded.ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

// The request as a session sends it: header filled in, encoded into a buffer of the session's
// pool and handed back once sent.
template <class T>
void session_encode_bench(benchmark::State& state, T request) {
  EncodeBuffers buffers;
  // The header is built once, outside the loop, and the same header is used for every encoding.
  const RequestHeader header = make_request_header(NodeId(0, 42u), 1, 10000);
  std::size_t size = 0;
  for (auto _ : state) {
    // Each iteration takes a buffer from the pool and hands it back after use, the same take and
    // give_back cycle a session follows around a send.
    std::vector<uint8_t> body = buffers.take();
    if (!encode_request_body(body, request, header).ok()) state.SkipWithError("encoding failed");
    // The size is read before the buffer is moved back into the pool.
    size = body.size();
    benchmark::DoNotOptimize(body.data());
    buffers.give_back(std::move(body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["wire_bytes"] = static_cast<double>(size);
}

// Each message is built as the argument before encode_bench or decode_bench runs, so building it
// is never part of the timing.
void BM_EncodeReadResponse(benchmark::State& state) { encode_bench(state, make_read_response()); }
void BM_DecodeReadResponse(benchmark::State& state) { decode_bench(state, make_read_response()); }
void BM_EncodeBrowseResponse(benchmark::State& state) {
  encode_bench(state, make_browse_response());
}
void BM_DecodeBrowseResponse(benchmark::State& state) {
  decode_bench(state, make_browse_response());
}

void BM_EncodeReadRequest(benchmark::State& state) { encode_bench(state, make_read_request()); }
void BM_EncodeWriteRequest(benchmark::State& state) { encode_bench(state, make_write_request()); }
void BM_EncodeBrowseRequest(benchmark::State& state) { encode_bench(state, make_browse_request()); }
void BM_EncodeCreateMonitoredItemsRequest(benchmark::State& state) {
  encode_bench(state, make_create_monitored_items_request());
}
void BM_DecodePublishResponse(benchmark::State& state) {
  decode_bench(state, make_publish_response());
}
void BM_SessionEncodeReadRequest(benchmark::State& state) {
  session_encode_bench(state, make_read_request());
}
void BM_SessionEncodeWriteRequest(benchmark::State& state) {
  session_encode_bench(state, make_write_request());
}
void BM_SessionEncodeBrowseRequest(benchmark::State& state) {
  session_encode_bench(state, make_browse_request());
}

BENCHMARK(BM_EncodeReadResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeReadResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeBrowseResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBrowseResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeReadRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeWriteRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeBrowseRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeCreateMonitoredItemsRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodePublishResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEncodeReadRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEncodeWriteRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEncodeBrowseRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellora::opcua

BENCHMARK_MAIN();
