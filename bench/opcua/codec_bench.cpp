// Encoding and decoding of large service responses; prints bytes per second of wire data.
#include <benchmark/benchmark.h>

#include "opcua/structures.h"

namespace vellora::opcua {
namespace {

constexpr int kCount = 10000;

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

template <class T>
std::vector<uint8_t> wire_of(const T& message) {
  std::vector<uint8_t> out;
  Encoder e(out);
  encode_message(e, message);
  return out;
}

template <class T>
void encode_bench(benchmark::State& state, const T& message) {
  std::vector<uint8_t> out;
  out.reserve(wire_of(message).size());
  for (auto _ : state) {
    out.clear();
    Encoder e(out);
    encode_message(e, message);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
}

template <class T>
void decode_bench(benchmark::State& state, const T& message) {
  const std::vector<uint8_t> wire = wire_of(message);
  for (auto _ : state) {
    auto decoded = decode_response<T>(wire);
    if (!decoded.ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

void BM_EncodeReadResponse(benchmark::State& state) { encode_bench(state, make_read_response()); }
void BM_DecodeReadResponse(benchmark::State& state) { decode_bench(state, make_read_response()); }
void BM_EncodeBrowseResponse(benchmark::State& state) {
  encode_bench(state, make_browse_response());
}
void BM_DecodeBrowseResponse(benchmark::State& state) {
  decode_bench(state, make_browse_response());
}

BENCHMARK(BM_EncodeReadResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeReadResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeBrowseResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBrowseResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellora::opcua

BENCHMARK_MAIN();
