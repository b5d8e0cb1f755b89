// The page's files are decompressed on every request: what one request costs per file.
#include <benchmark/benchmark.h>

#include "shell/assets.h"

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

}  // namespace

BENCHMARK_MAIN();
