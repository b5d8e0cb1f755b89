// A browse abandoned half-way releases the continuation point it holds, in-process against the
// node-opcua peer behind a proxy that spoils the answer to the browse's first BrowseNext: a
// service fault, or no answer at all (the request times out, or the task is stopped while it
// waits).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/browse/browse.h"
#include "fault_peer.h"
#include "opcua/client.h"
#include "opcua/node_ids.h"
#include "peer_fixture.h"
#include "runtime/task.h"

using namespace vellora;
using namespace std::chrono_literals;
using opcua::testing::eventually;
using opcua::testing::FaultPeer;
using opcua::testing::run;

namespace {

// The continuation points the client sent in BrowseNext requests: those it browsed on, and those
// it released.
struct Sent {
  std::mutex m;
  std::vector<opcua::ByteString> paged, released;

  std::size_t released_count() {
    std::lock_guard lk(m);
    return released.size();
  }
  std::size_t paged_count() {
    std::lock_guard lk(m);
    return paged.size();
  }
};

// Where a message chunk holds its request id: after the message header, the secure channel id,
// the token id and the sequence number.
constexpr std::size_t kRequestIdAt = 20;

// ns=1;s=Many has 600 children: at 256 per call the browse pages with BrowseNext.
opcua::BrowseDescription children_of_many() {
  opcua::BrowseDescription d;
  d.node_id = opcua::NodeId(1, "Many");
  d.browse_direction = opcua::BrowseDirection::Forward;
  d.reference_type_id = opcua::NodeId(opcua::ids::HierarchicalReferences);
  d.include_subtypes = true;
  d.node_class_mask = 0xFF;
  d.result_mask = 0x7F;
  return d;
}

}  // namespace

TEST(BrowseRelease, AnAbandonedBrowseReleasesItsContinuationPoint) {
  if (opcua::testing::peer_port() == 0) GTEST_SKIP() << "the test peer is not running";
  enum class Spoil { fault, withhold };
  struct Case {
    const char* what;
    Spoil spoil;
    bool stop_task;
    std::string fails_with;  // the start of the browse's failure text, when it ends by itself
  };
  const Case cases[] = {
      {"a BrowseNext that fails", Spoil::fault, false, "BadInternalError: "},
      {"a BrowseNext that times out", Spoil::withhold, false, "BadTimeout: "},
      {"a browse stopped while it waits", Spoil::withhold, true, ""},
  };
  runtime::Runtime rt{2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = std::make_shared<Sent>();
    auto spoiled = std::make_shared<std::atomic<bool>>(false);
    // Only the first BrowseNext answer once the test has started its browse: a release's answer,
    // and anything the session asks for itself before, pass as they are.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto proxy = FaultPeer::in_front_of(
        opcua::testing::peer_port(),
        [spoil = c.spoil, spoiled, armed](std::vector<std::uint8_t> chunk) {
          using opcua::testing::message_type;
          if (!*armed || message_type(chunk) != opcua::BrowseNextResponse::kBinaryEncodingId ||
              spoiled->exchange(true))
            return std::optional<std::vector<std::uint8_t>>();
          if (spoil == Spoil::withhold) {
            // Addressed to a request the client never sent, the answer is passed over and the
            // BrowseNext waits on (a chunk left out would break the channel's sequence instead).
            std::fill_n(chunk.begin() + kRequestIdAt, 4, std::uint8_t{0xFF});
            return std::optional(std::move(chunk));
          }
          return std::optional(opcua::testing::rewrite_answer<opcua::BrowseNextResponse>(
              std::move(chunk), [](opcua::BrowseNextResponse& r) {
                r.response_header.service_result = opcua::status::BadInternalError;
              }));
        });
    proxy->rewrite_requests([sent](std::vector<std::uint8_t> chunk) {
      (void)opcua::testing::rewrite_answer<opcua::BrowseNextRequest>(
          std::move(chunk), [&](const opcua::BrowseNextRequest& r) {
            std::lock_guard lk(sent->m);
            auto& to = r.release_continuation_points ? sent->released : sent->paged;
            to.insert(to.end(), r.continuation_points.begin(), r.continuation_points.end());
          });
      return std::optional<std::vector<std::uint8_t>>();
    });
    auto client = opcua::Client::create(opcua::testing::test_config()).value();
    auto session =
        opcua::testing::open_session(rt, *client, opcua::testing::url_for(proxy->port()));
    ASSERT_TRUE(session);
    *armed = true;

    if (c.stop_task) {
      auto browse = [](std::shared_ptr<opcua::Session> s) -> asio::awaitable<void> {
        (void)co_await commands::browse_all(std::move(s), children_of_many());
      };
      auto task = runtime::spawn(rt.executor(), browse(session));
      ASSERT_TRUE(eventually([&] { return sent->paged_count() == 1; }, 20s));
      task.abort();
      EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 20s));
    } else {
      auto refs = run(rt, commands::browse_all(session, children_of_many()), 60s);
      ASSERT_TRUE(refs) << "the browse did not end";
      ASSERT_FALSE(refs->ok()) << refs->value().size() << " references";
      EXPECT_TRUE(refs->error().starts_with(c.fails_with)) << refs->error();
    }
    // Released after the browse has ended: the point it last sent, once.
    EXPECT_TRUE(eventually([&] { return sent->released_count() >= 1; }, 20s));
    {
      std::lock_guard lk(sent->m);
      ASSERT_EQ(sent->paged.size(), 1u);
      EXPECT_EQ(sent->released, std::vector<opcua::ByteString>{sent->paged.front()});
    }
    run(rt, session->disconnect());
  }
}
