// Decoding a read answer that holds one large array: 51,200 LocalizedTexts (empty, and with a
// locale and text) beside 51,200 Doubles. Prints wire bytes per second and the peak of the heap
// during one decode (this binary counts its own operator new, counted_heap.h).
#include <benchmark/benchmark.h>

#include "counted_heap.h"
#include "opcua/structures.h"

namespace vellora::opcua {
namespace {

// Element count of the array in each of the three decode benchmarks.
constexpr int kCount = 51200;

// Encodes a full ReadResponse with one result whose value is an array of the given builtin type;
// the benchmarks then decode these bytes repeatedly.
std::vector<uint8_t> read_answer(std::vector<Variant> elements, BuiltinType type) {
  ReadResponse r;
  r.results.emplace_back().value = Variant::array(type, std::move(elements));
  std::vector<uint8_t> out;
  Encoder e(out);
  encode_message(e, r);
  return out;
}

void decode_array_bench(benchmark::State& state, const std::vector<uint8_t>& wire) {
  std::size_t peak = 0;
  for (auto _ : state) {
    // Live bytes are taken before resetting the peak and subtracted afterwards, so the figure is
    // only what one decode adds on top of what was already allocated.
    const std::size_t before = vellora::testing::heap_live_bytes();
    vellora::testing::reset_heap_peak();
    auto decoded = decode_response<ReadResponse>(wire);
    if (!decoded.ok()) {
      state.SkipWithError(decoded.error().text().c_str());
      // The loop ends at the first decode failure.
      break;
    }
    benchmark::DoNotOptimize(decoded);
    peak = std::max(peak, vellora::testing::heap_peak_bytes() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  // The peak heap growth per wire byte: a peak of 4 MiB for 1 MiB of wire gives 4.
  state.counters["heap_per_wire_byte"] =
      static_cast<double>(peak) / static_cast<double>(wire.size());
}

void BM_DecodeDoubleArray(benchmark::State& state) {
  std::vector<Variant> elements;
  for (int i = 0; i < kCount; ++i) elements.emplace_back(i * 0.5);
  decode_array_bench(state, read_answer(std::move(elements), BuiltinType::Double));
}

void BM_DecodeEmptyLocalizedTextArray(benchmark::State& state) {
  // All 51,200 elements are default LocalizedTexts, with neither a locale nor a text set.
  std::vector<Variant> elements(kCount, Variant(LocalizedText{}));
  decode_array_bench(state, read_answer(std::move(elements), BuiltinType::LocalizedText));
}

void BM_DecodeLocalizedTextArray(benchmark::State& state) {
  std::vector<Variant> elements;
  for (int i = 0; i < kCount; ++i)
    elements.emplace_back(LocalizedText{String("en"), String("Text " + std::to_string(i))});
  decode_array_bench(state, read_answer(std::move(elements), BuiltinType::LocalizedText));
}

BENCHMARK(BM_DecodeDoubleArray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeEmptyLocalizedTextArray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLocalizedTextArray)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellora::opcua

BENCHMARK_MAIN();
