// Prints what the client holds while the values of one subscription wait for the driver's output,
// served by the tests' scripted server on 127.0.0.1 into a LineWriter on a pipe:
//   - one Publish of `values` Int32 values (10 bytes each on the wire);
//   - a gap of `gap` messages of 4 byte strings of `value_kib` KiB each, filled by Republish.
// Each load runs twice: the output read from the start, and read only once the pump asks for room
// after values went out. Figures: the growth of the heap at its peak (counted by this binary's own
// operator new) and the peak resident memory of the process (reset before each run; it includes
// the server's messages, made beforehand).
//
//   opcua_delivery_bench [values=2000000] [gap=40] [value_kib=1024]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "counted_heap.h"
#include "scripted_subscription.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

// The peak resident set since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Load {
  std::string what;
  std::uint32_t last;
  std::size_t items;
  std::function<std::vector<DataValue>(std::uint32_t)> values;
};

void run(runtime::Runtime& rt, const Load& load, bool read_at_once) {
  const Messages answers = messages(load.last, load.items, load.values);
  std::size_t values = 0, wire = answers.published.size();
  for (const auto& r : answers.republished) wire += r.size();
  for (std::uint32_t n = 1; n <= load.last; ++n) values += load.values(n).size();

  FakeServer server;
  std::shared_ptr<Subscriptions> subs;
  auto session = start_session(rt, server, subs);
  if (!session) {
    std::printf("%s: the session did not connect\n", load.what.c_str());
    return;
  }
  std::thread serving([&] { Script(server, answers).serve(); });
  double seconds = 0, rss = 0;
  std::size_t grew = 0;
  bool all = false;
  {
    Output output;
    if (read_at_once) output.reader().open();
    const commands::EventSink sink = output.sink();
    std::atomic<std::size_t> sent = 0;
    DataChangeHandler handler = [&](const MonitoredItem& item, const DataValue& v) {
      ++sent;
      commands::emit_data_change(sink, "c1", item.node_id, v);
    };
    DeliveryRoom room = [&] { return room_of(&output.writer(), &output.reader(), &sent); };
    reset_peak_rss();
    const std::size_t before = vellora::testing::heap_live_bytes();
    vellora::testing::reset_heap_peak();
    const auto start = std::chrono::steady_clock::now();
    auto made =
        asio::co_spawn(rt.executor(), subscribe(subs, load.items, handler, room), asio::use_future);
    all = made.wait_for(std::chrono::seconds(60)) == std::future_status::ready && made.get() &&
          output.reader().wait_lines(values, std::chrono::seconds(600));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    grew = vellora::testing::heap_peak_bytes() - before;
    rss = peak_rss_mib();
    session->abort();
    serving.join();
  }
  std::printf(
      "%-58s %-34s %s%9zu values %8.1f MB wire  heap +%7.1f MiB  peak RSS %7.1f MiB  %6.2f s\n",
      load.what.c_str(), read_at_once ? "output read" : "output read once the pump waits",
      all ? "" : "INCOMPLETE ", values, wire / 1e6, grew / 1048576.0, rss, seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t wide = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  const std::uint32_t gap = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 40;
  const std::size_t value_kib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;

  const Load loads[] = {
      {fmt::format("one Publish of {} Int32 values", wide), 1, 1,
       [wide](std::uint32_t) {
         std::vector<DataValue> out(wide);
         for (std::size_t i = 0; i < wide; ++i)
           out[i].value = Variant(static_cast<std::int32_t>(i));
         return out;
       }},
      {fmt::format("a gap of {} messages of 4 x {} KiB by Republish", gap, value_kib), gap + 1, 4,
       [value_kib](std::uint32_t n) {
         std::vector<DataValue> out(4);
         for (auto& v : out)
           v.value = Variant(ByteString(
               std::vector<std::uint8_t>(value_kib << 10, static_cast<std::uint8_t>(n))));
         return out;
       }},
  };
  runtime::Runtime rt{2};
  for (const Load& load : loads) {
    run(rt, load, true);
    run(rt, load, false);
  }
  return 0;
}
