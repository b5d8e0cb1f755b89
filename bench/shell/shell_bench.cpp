// The page's files are decompressed on every request: what one request costs per file. And what
// one evaluation of live values costs the main thread to write for the page: the monitor hands
// over each value's text, the batch copies it.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "json/writer.h"
#include "shell/assets.h"
#include "shell/event_batch.h"

namespace {

void BM_LoadAsset(benchmark::State& state, const char* path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = vellora::shell::load_asset(path);
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(BM_LoadAsset, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_LoadAsset, style_css, "/assets/index-DygzTVoi.css");
BENCHMARK_CAPTURE(BM_LoadAsset, script_js, "/assets/index-GTiweqhT.js");
BENCHMARK_CAPTURE(BM_LoadAsset, not_found, "/favicon.ico");

using Json = nlohmann::ordered_json;

// 250 values as trees, the form the monitor once sent.
std::vector<Json> data_changes() {
  std::vector<Json> out;
  for (int i = 0; i < 250; ++i)
    out.push_back(Json{{"connection_id", "2f1c8a0e-6a55-4c1e-9d8e-3b7c2a1f0e42"},
                       {"node_id", "ns=1;s=Churn." + std::to_string(1000 + i)},
                       {"value", 3.14159 * i},
                       {"status", "Good"},
                       {"source_timestamp", "2026-12-14T08:00:00.123Z"}});
  return out;
}

// The same values as the monitor sends them now: each one's JSON text.
std::vector<std::string> data_change_texts() {
  std::vector<std::string> out;
  for (const auto& j : data_changes()) out.push_back(vellora::json::to_text(j));
  return out;
}

void BM_EventBatch(benchmark::State& state) {
  const auto payloads = data_change_texts();
  const std::set<long long> ids{3};
  const std::string event = "data-change";
  std::size_t bytes = 0;
  for (auto _ : state) {
    vellora::shell::EventBatch b;
    for (const auto& p : payloads) b.add(ids, event, p);
    b.finish();
    bytes = b.batch().size() + b.payloads().size();
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EventBatch);

// The earlier form, for comparison: one [ids, event, payload text] entry per event, the payload
// written to text and then written again as a JSON string.
void BM_EventBatchPayloadWrittenTwice(benchmark::State& state) {
  const auto payloads = data_changes();
  const std::set<long long> ids{3};
  const std::string event = "data-change";
  const auto dump = [](const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string batch;
    for (const auto& p : payloads) {
      batch += batch.empty() ? "[[" : ",[";
      batch += dump(Json(ids)) + "," + dump(Json(event)) + "," + dump(Json(dump(p))) + "]";
    }
    batch += "]";
    bytes = batch.size();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EventBatchPayloadWrittenTwice);

}  // namespace

BENCHMARK_MAIN();
