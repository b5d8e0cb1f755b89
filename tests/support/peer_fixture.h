/*
 * Gives gtest cases a way to reach the peer and to run asio coroutines from ordinary test code.
 * Each run spawns the awaitable on the runtime's executor with asio::use_future and blocks the
 * test thread on the future, so the coroutine runs on the runtime's threads while the test waits.
 * open_session chains such runs: fetching endpoints, connecting to the None endpoint, starting the
 * session, then waiting until it has settled.
 */
#pragma once
// Helpers for tests against the node-opcua peer: its URL, a client configuration with short
// time-outs, and running a coroutine to completion with a bound, so no test can hang.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "opcua/client.h"
#include "opcua/services.h"
#include "opcua/session.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"

namespace vellora::opcua::testing {

using namespace std::chrono_literals;

// Reads only the compiled file name, with no environment override; a missing file gives 0, and a
// value above 65535 wraps in the cast.
inline std::uint16_t peer_port() {
  std::ifstream f(VELLORA_PEER_PORT_FILE);
  int port = 0;
  f >> port;
  return static_cast<std::uint16_t>(port);
}

inline std::string url_for(std::uint16_t port) {
  return "opc.tcp://127.0.0.1:" + std::to_string(port);
}

inline ClientConfig test_config() {
  ClientConfig c = default_client_config();
  c.application_name = "Vellora tests";
  c.application_uri = "urn:vellora:tests";
  c.product_uri = "urn:vellora:tests:product";
  c.certificate_store =
      (std::filesystem::temp_directory_path() / "vellora-opcua-tests-pki").string();
  // A 5 s request and 200 ms retries fit well inside the 30 s default bound of run.
  c.request_timeout = 5s;
  c.session_timeout = 60s;
  c.retry_interval = 200ms;
  c.keep_alive_interval = 2s;
  return c;
}

// Runs `aw` on the runtime and waits for it, at most `bound`; nothing when the bound ran out.
template <class T>
std::optional<T> run(runtime::Runtime& rt, asio::awaitable<T> aw,
                     runtime::Clock::duration bound = 30s) {
  // The operation races sleep_for through the awaitable || operator, which cancels whichever has
  // not finished; index 0 of the result is the operation's.
  auto task = [](asio::awaitable<T> op,
                 runtime::Clock::duration b) -> asio::awaitable<std::optional<std::optional<T>>> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await ([](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(o);
    }(std::move(op)) || runtime::sleep_for(b));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::optional<T>();
  };
  auto fut = asio::co_spawn(rt.executor(), task(std::move(aw), bound), asio::use_future);
  auto r = fut.get();
  return r ? std::move(*r) : std::nullopt;
}

// with_timeout answers false when the bound ran out; EXPECT_TRUE marks the test failed but lets it
// go on.
inline void run(runtime::Runtime& rt, asio::awaitable<void> aw,
                runtime::Clock::duration bound = 30s) {
  auto fut =
      asio::co_spawn(rt.executor(), runtime::with_timeout(std::move(aw), bound), asio::use_future);
  EXPECT_TRUE(fut.get()) << "did not finish in time";
}

// Polls `cond` every 20 ms for at most `bound`.
template <class F>
bool eventually(F cond, runtime::Clock::duration bound = 10s) {
  auto until = runtime::Clock::now() + bound;
  while (runtime::Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Checked once more after the bound, so a condition that came true during the last sleep still
  // counts; a zero bound checks exactly once.
  return cond();
}

// The pointer is into eps and the first None endpoint wins; it is valid only while eps lives.
inline const EndpointDescription* none_endpoint(const std::vector<EndpointDescription>& eps) {
  for (const auto& e : eps)
    if (e.security_mode == MessageSecurityMode::None) return &e;
  return nullptr;
}

// Opens a session on the None endpoint of `url` and waits until it is connected.
inline std::shared_ptr<Session> open_session(runtime::Runtime& rt, Client& client,
                                             const std::string& url,
                                             UserIdentity identity = UserIdentity::anonymous()) {
  auto eps = run(rt, client.get_endpoints(url));
  // The outer optional is empty when the bound ran out; the inner value is false when the service
  // failed.
  if (!eps || !*eps) {
    ADD_FAILURE() << "GetEndpoints failed: " << (eps ? eps->error().text() : "timed out");
    return nullptr;
  }
  auto* ep = none_endpoint(**eps);
  if (!ep) {
    ADD_FAILURE() << "no None endpoint";
    return nullptr;
  }
  EndpointDescription chosen = *ep;
  auto session =
      run(rt, client.connect_to_matching_endpoint(rt.executor(), chosen, std::move(identity)));
  if (!session || !*session) {
    ADD_FAILURE() << "connect failed: " << (session ? session->error().text() : "timed out");
    return nullptr;
  }
  auto s = std::move(**session);
  // start must come before wait_until_settled; the session is returned even when it did not
  // connect, with a non-fatal failure recorded.
  s->start();
  auto connected = run(rt, s->wait_until_settled());
  EXPECT_TRUE(connected && *connected) << (s->last_error() ? s->last_error()->text() : "");
  return s;
}

inline ReadValueId value_of(const NodeId& id) {
  ReadValueId r;
  r.node_id = id;
  r.attribute_id = 13;  // Value
  return r;
}

}  // namespace vellora::opcua::testing
