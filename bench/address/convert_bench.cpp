// convert_variant_to_json of 10,000 mixed values (numbers of every width, texts, date-times, GUIDs,
// byte strings, node ids, status codes, arrays and data values), dumped as the page receives them;
// prints megabytes of JSON out per second. Then the answer of a read of 5 million Booleans, built
// as a tree and dumped against written straight to text: the memory it takes beyond the decoded
// values (peak resident memory during the conversion, less what was resident before), beside its
// size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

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

// The process's peak resident memory is set back to the current one, so that each run shows its
// own.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

const Variant& many_booleans() {
  static const Variant v = [] {
    std::vector<Variant> elements;
    elements.reserve(5'000'000);
    for (int i = 0; i < 5'000'000; ++i) elements.emplace_back(i % 3 == 0);
    return Variant::array(BuiltinType::Boolean, std::move(elements));
  }();
  return v;
}

// read_node_values' answer for one node holding the array.
template <class Answer>
void answer_bench(benchmark::State& state, Answer answer) {
  const Variant& value = many_booleans();
  std::size_t size = 0;
  long extra_kib = 0;
  for (auto _ : state) {
    const long before = reset_peak_kib();
    size = answer(value);
    extra_kib = std::max(extra_kib, peak_kib() - before);
  }
  state.counters["answer_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_extra_MiB"] = static_cast<double>(extra_kib) / 1024;
  state.counters["peak_per_answer"] =
      static_cast<double>(extra_kib) * 1024 / static_cast<double>(size);
}

void BM_ManyBooleansAsTree(benchmark::State& state) {
  answer_bench(state, [](const Variant& value) {
    Json item = Json::object();
    item["node_id"] = "ns=1;s=Big.Booleans";
    item["value"] = convert_variant_to_json(value);
    item["status"] = "Good";
    Json items = Json::array({std::move(item)});
    std::string text = items.dump(-1, ' ', false, Json::error_handler_t::replace);
    benchmark::DoNotOptimize(text.data());
    return text.size();
  });
}
BENCHMARK(BM_ManyBooleansAsTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ManyBooleansWritten(benchmark::State& state) {
  answer_bench(state, [](const Variant& value) {
    json::Writer out;
    out.begin_array();
    out.begin_object();
    out.member("node_id", "ns=1;s=Big.Booleans");
    out.key("value");
    write_variant_json(out, value);
    out.member("status", "Good");
    out.end_object();
    out.end_array();
    auto text = out.take();
    benchmark::DoNotOptimize(text.data());
    return text.size();
  });
}
BENCHMARK(BM_ManyBooleansWritten)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vellora::convert

BENCHMARK_MAIN();
