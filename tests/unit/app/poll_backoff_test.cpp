// The poll task's pace for a node whose own Read fails: it sits out twice as many cycles after each
// failure in a row, up to a bound, is read apart from the others when its turn comes, and is read
// with them again once it recovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/monitor/polling.h"

using vellora::commands::FailingNodes;

TEST(PollBackoff, AFailingNodeIsReadLessOftenUntilItRecovers) {
  constexpr unsigned kCycles = 110;
  struct Case {
    const char* what;
    unsigned failures;            // the node's first reads that fail; the later ones succeed
    std::vector<unsigned> apart;  // the cycles in which it is read apart from the others
    unsigned together_from;       // it is read with the others again from this cycle on
  };
  const Case cases[] = {
      {"never recovers", ~0u, {2, 5, 10, 19, 36, 69, 102}, kCycles},
      {"recovers at its third read", 2, {2, 5}, 6},
  };
  const std::string node = "ns=1;s=Failing", other = "ns=1;s=Healthy";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingNodes failing;
    std::vector<unsigned> apart;
    unsigned reads = 0;
    for (unsigned cycle = 0; cycle < kCycles; ++cycle) {
      const auto now = failing.next_cycle({other, node});
      const bool together = std::count(now.usual.begin(), now.usual.end(), node) > 0;
      const bool alone = now.retry == std::vector<std::string>{node};
      EXPECT_TRUE(std::count(now.usual.begin(), now.usual.end(), other)) << "cycle " << cycle;
      EXPECT_FALSE(together && alone);
      if (alone) apart.push_back(cycle);
      if (cycle >= c.together_from) EXPECT_TRUE(together) << "cycle " << cycle;
      if (!together && !alone) continue;
      if (reads++ < c.failures)
        failing.failed(node);
      else
        failing.recovered(node);
    }
    EXPECT_EQ(apart, c.apart);
  }
}
