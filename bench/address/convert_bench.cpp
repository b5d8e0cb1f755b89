// convert_variant_to_json of 10,000 mixed values (numbers of every width, texts, date-times, GUIDs,
// byte strings, node ids, status codes, arrays and data values), dumped as the page receives them;
// prints megabytes of JSON out per second.
#include <benchmark/benchmark.h>

#include "convert/value_json.h"

namespace vellora::convert {
namespace {

using namespace opcua;

std::vector<Variant> mixed_values() {
  std::vector<Variant> values;
  const DateTime t0 = DateTime::now();
  for (int i = 0; i < 10000; ++i) {
    switch (i % 10) {
      case 0:
        values.emplace_back(i * 0.25);
        break;
      case 1:
        values.emplace_back(int32_t{-i});
        break;
      case 2:
        values.emplace_back(uint64_t{18446744073709551615u} - static_cast<uint64_t>(i));
        break;
      case 3:
        values.emplace_back(String("value " + std::to_string(i)));
        break;
      case 4:
        values.emplace_back(DateTime{t0.ticks + i * 1234567});
        break;
      case 5:
        values.emplace_back(Guid{static_cast<uint32_t>(i), 2, 3, {1, 2, 3, 4, 5, 6, 7, 8}});
        break;
      case 6:
        values.emplace_back(ByteString(std::vector<uint8_t>(16, static_cast<uint8_t>(i))));
        break;
      case 7:
        values.emplace_back(NodeId(2, String("Line1.Speed." + std::to_string(i))));
        break;
      case 8:
        values.push_back(Variant::array_of(std::vector<double>{1.5, 2.5, double(i)}));
        break;
      default: {
        DataValue dv;
        dv.value = Variant(float(i) / 3);
        dv.status = StatusCode(0x80340000u);
        dv.source_timestamp = DateTime{t0.ticks};
        values.emplace_back(std::move(dv));
      }
    }
  }
  return values;
}

void BM_ConvertMixed(benchmark::State& state) {
  const auto values = mixed_values();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(convert_variant_to_json(v));
    std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["values"] = benchmark::Counter(
      static_cast<double>(values.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertMixed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellora::convert

BENCHMARK_MAIN();
