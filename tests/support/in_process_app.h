#pragma once
// The app as the setup hook builds it, in a data tree of the test's own, with a dispatcher: the
// base of tests that call the commands in-process against the peer. Connections left open are
// closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/connection/connections.h"
#include "driver_session.h"
#include "peer_fixture.h"

namespace vellora::test {

class InProcessApp : public ::testing::Test {
 protected:
  explicit InProcessApp(app::Host host = {}) : dispatcher{rt, std::move(host)} {}

  void SetUp() override {
    if (peer_port() == 0) GTEST_SKIP() << "the test peer is not running";
    app::SetupPaths paths;
    paths.data_dir = tree.root() / "data";
    paths.temp_dir = tree.root() / "tmp";
    auto made = app::setup(paths);
    ASSERT_TRUE(made.ok()) << made.error();
    state = made.value();
    dispatcher.set_state(state);
  }

  void TearDown() override {
    if (!state) return;
    for (auto& id : state->connections.collect_keys(
             [](const std::string&, const app::ConnectionEntry& e) { return e.live->connected(); }))
      opcua::testing::run(rt, commands::disconnect(state, id));
  }

  DataTree tree;
  runtime::Runtime rt{4};
  app::Dispatcher dispatcher;
  std::shared_ptr<app::AppState> state;
};

}  // namespace vellora::test
