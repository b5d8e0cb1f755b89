// The browse gate against more browses at once than the server keeps continuation points, run on
// one thread so that every browse that can enter has entered before the test looks.
#include "opcua/browse_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

using namespace vellora::opcua;

namespace {

// A browse that holds its continuation point until the test ends it.
asio::awaitable<void> browse(std::shared_ptr<BrowseGate> gate, std::vector<BrowseGate::Slot>* held,
                             std::size_t* most) {
  held->push_back(co_await gate->enter());
  *most = std::max(*most, held->size());
}

}  // namespace

TEST(BrowseGate, HoldsNoMorePointsThanTheServerKeeps) {
  constexpr std::size_t kBrowses = 5;
  for (const std::uint32_t limit : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "a limit of " << limit);
    asio::io_context io;
    auto gate = std::make_shared<BrowseGate>(limit);
    std::vector<BrowseGate::Slot> held;
    std::size_t most = 0;
    for (std::size_t i = 0; i < kBrowses; ++i)
      asio::co_spawn(io, browse(gate, &held, &most), asio::detached);
    io.poll();
    EXPECT_EQ(held.size(), limit);
    // The browses end one by one; each that leaves lets one waiting browse in.
    for (std::size_t ended = 1; ended <= kBrowses; ++ended) {
      ASSERT_FALSE(held.empty());
      held.erase(held.begin());
      io.poll();
      EXPECT_EQ(held.size(), std::min<std::size_t>(limit, kBrowses - ended));
      EXPECT_EQ(gate->inside(), held.size());
    }
    EXPECT_EQ(most, limit);
  }
}
