// The connection commands through the driver against the node-opcua peer.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver_session.h"
#include "fault_peer.h"
#include "opcua/structures.h"

using namespace vellora::test;
using vellora::opcua::testing::FaultPeer;
using namespace std::chrono_literals;

namespace {

const std::string kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

Json connect_args(const std::string& name, const std::string& url,
                  const std::string& policy = kNone, const std::string& user = "",
                  const std::string& password = "") {
  return {{"name", name},       {"url", url},
          {"endpointUrl", url}, {"securityPolicy", policy},
          {"username", user},   {"password", password}};
}

Json update_args(const std::string& id, const std::string& name, const std::string& url,
                 const std::string& mode, const std::string& password) {
  return {{"connId", id},
          {"name", name},
          {"url", url},
          {"endpointUrl", url},
          {"securityPolicy", kNone},
          {"securityMode", mode},
          {"username", "operator"},
          {"password", password}};
}

// A loopback port with no listener.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string loopback_url(std::uint16_t port) {
  return "opc.tcp://127.0.0.1:" + std::to_string(port);
}

// Attempts that cannot complete then end after 5 s, the least the bounds allow.
void shorten_connect_timeout(DriverSession& d) {
  auto s = d.ok("get_connection_settings");
  s["connect_timeout_secs"] = 5;
  EXPECT_EQ(d.ok("set_connection_settings", {{"settings", s}}), s);
}

Json find(DriverSession& d, const std::string& id) {
  for (auto& c : d.ok("list_connections"))
    if (c["id"] == id) return c;
  return nullptr;
}

using Rows = std::vector<std::vector<std::string>>;

Rows row_of(const DataTree& tree, const std::string& id) {
  return sql(tree.database(),
             "SELECT name, \"group\", url, endpoint_url, security_policy, security_mode, username, "
             "password, pinned FROM connections WHERE id = '" +
                 id + "'");
}

// The id of a new connection, or "" with the failure reported.
std::string connect_id(DriverSession& d, const Json& args) {
  auto info = d.ok("connect", args);
  EXPECT_TRUE(info.is_object()) << info;
  return info.is_object() ? info["id"].get<std::string>() : "";
}

// A tree holding one connection that was stored by an earlier run.
std::string stored_connection(const DataTree& tree) {
  DriverSession d(tree);
  auto id = connect_id(d, connect_args("Line 1", peer_url()));
  EXPECT_EQ(d.finish(), 0);
  return id;
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peer_port() == 0) GTEST_SKIP() << "the test peer is not running";
  }
};

// A proxy in front of the peer that answers endpoint queries but never completes a session: a
// connection that sends CreateSession gets no answer from then on.
std::unique_ptr<FaultPeer> stall_at_create_session() {
  auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()));
  proxy->stall_at_request(vellora::opcua::CreateSessionRequest::kBinaryEncodingId);
  return proxy;
}

}  // namespace

TEST_F(Connections, ConnectListReconnectDisconnect) {
  DataTree tree;
  DriverSession d(tree);
  auto info = d.ok("connect", connect_args("Line 1", peer_url()));
  ASSERT_TRUE(info.is_object()) << info;
  const std::string id = info["id"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(info, (Json{{"id", id},
                        {"name", "Line 1"},
                        {"group", ""},
                        {"url", peer_url()},
                        {"endpoint_url", peer_url()},
                        {"security_policy", kNone},
                        {"security_mode", "None"},
                        {"username", ""},
                        {"has_password", false},
                        {"status", "connected"},
                        {"connected", true},
                        {"pinned", false}}));
  EXPECT_EQ(d.ok("list_connections"), Json::array({info}));

  EXPECT_EQ(d.err("reconnect", {{"connId", id}}), "connection is already connected");
  EXPECT_EQ(d.err("reconnect", {{"connId", "nope"}}), "connection 'nope' not found");
  EXPECT_EQ(d.err("disconnect", {{"connId", "nope"}}), "connection 'nope' not found");

  EXPECT_EQ(d.ok("disconnect", {{"connId", id}}), nullptr);
  auto closed = find(d, id);
  EXPECT_EQ(closed["status"], "disconnected");
  EXPECT_EQ(closed["connected"], false);
  EXPECT_EQ(d.ok("disconnect", {{"connId", id}}), nullptr);  // closing a closed one is no failure

  auto again = d.ok("reconnect", {{"connId", id}});
  EXPECT_EQ(again, info);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(row_of(tree, id),
            (Rows{{"Line 1", "", peer_url(), peer_url(), kNone, "None", "", "", "0"}}));
}

TEST_F(Connections, NeverConnectedSinceStartDisconnectsQuietly) {
  DataTree tree;
  const std::string id = stored_connection(tree);
  ASSERT_FALSE(id.empty());
  DriverSession d(tree);
  EXPECT_EQ(find(d, id)["status"], "disconnected");
  EXPECT_EQ(d.ok("disconnect", {{"connId", id}}), nullptr);
  EXPECT_EQ(find(d, id)["status"], "disconnected");
}

TEST_F(Connections, UpdateOfAnOpenConnectionToAnUnreachableServerStoresTheNewValues) {
  DataTree tree;
  DriverSession d(tree);
  const std::string id = connect_id(d, connect_args("Line 1", peer_url(), kNone, "", "secret"));
  ASSERT_FALSE(id.empty());
  d.ok("set_connection_pinned", {{"connId", id}, {"pinned", true}});
  d.ok("set_connection_group", {{"connId", id}, {"group", "Plant"}});
  const std::string dead = loopback_url(closed_port());

  auto info = d.ok("update_connection", update_args(id, "Line 2", dead, "SignAndEncrypt", ""));
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_TRUE(info["status"].get<std::string>().starts_with("error: ")) << info["status"];
  EXPECT_NE(info["status"], "error: could not connect to server (timed out or connection refused)");
  EXPECT_EQ(info["connected"], false);
  EXPECT_EQ(info["security_mode"], "SignAndEncrypt");
  EXPECT_EQ(info["has_password"], true);  // empty password: the stored one stays
  EXPECT_EQ(info["pinned"], true);
  EXPECT_EQ(info["group"], "Plant");
  EXPECT_EQ(info["id"], id);
  EXPECT_EQ(find(d, id), info);
  // A failed reconnect leaves the entry as it was, with its earlier error text.
  EXPECT_TRUE(d.err("reconnect", {{"connId", id}}).starts_with("Bad"));
  EXPECT_EQ(find(d, id), info);

  // Editing a failed connection changes only what is stored; the entry keeps its error text.
  auto edited = d.ok("update_connection", update_args(id, "Line 3", dead, "Sign", ""));
  EXPECT_EQ(edited["status"], "disconnected");
  EXPECT_EQ(find(d, id)["status"], info["status"]);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(row_of(tree, id),
            (Rows{{"Line 3", "Plant", dead, dead, kNone, "Sign", "operator", "secret", "1"}}));
}

TEST_F(Connections, UpdateOfAnOpenConnectionReconnects) {
  DataTree tree;
  DriverSession d(tree);
  const std::string id = connect_id(d, connect_args("Line 1", peer_url()));
  auto info = d.ok("update_connection", update_args(id, "Renamed", peer_url(), "Sign", "new"));
  EXPECT_EQ(info["status"], "connected");
  EXPECT_EQ(info["security_mode"], "None");  // the endpoint's mode, not the one asked for
  EXPECT_EQ(info["has_password"], true);
  EXPECT_EQ(find(d, id), info);
}

TEST_F(Connections, RemoveOfAnOpenConnectionLeavesNothingBehind) {
  DataTree tree;
  const std::string id = stored_connection(tree);
  ASSERT_FALSE(id.empty());
  auto seeded =
      sql(tree.database(),
          "INSERT INTO monitors (id, connection_id, name, created_at) VALUES ('m1', '" + id +
              "', 'Group', datetime('now'));"
              "INSERT INTO saved_nodes (id, connection_id, monitor_id, node_id, created_at)"
              " VALUES ('n1', '" +
              id + "', 'm1', 'ns=1;s=Scalar.Int32', datetime('now'));");
  ASSERT_TRUE(seeded.empty()) << seeded[0][0];
  {
    DriverSession d(tree);
    EXPECT_EQ(d.ok("list_monitors").size(), 1u);
    EXPECT_EQ(d.ok("reconnect", {{"connId", id}})["status"], "connected");
    EXPECT_EQ(d.ok("remove_connection", {{"connId", id}}), nullptr);
    EXPECT_EQ(d.ok("remove_connection", {{"connId", id}}), nullptr);  // unknown id: no failure
    EXPECT_EQ(d.ok("list_connections"), Json::array());
    EXPECT_EQ(d.ok("list_monitors"), Json::array());
    EXPECT_EQ(d.ok("list_saved_nodes"), Json::array());
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(sql(tree.database(),
                "SELECT (SELECT count(*) FROM connections) + (SELECT count(*) FROM "
                "monitors) + (SELECT count(*) FROM saved_nodes)"),
            (Rows{{"0"}}));
}

TEST_F(Connections, APolicyTheServerDoesNotOfferIsRefused) {
  DataTree tree;
  DriverSession d(tree);
  const std::string policy = "http://opcfoundation.org/UA/SecurityPolicy#Nope";
  EXPECT_EQ(d.err("connect", connect_args("x", peer_url(), policy)),
            "server offers no endpoint with security policy " + policy);
  EXPECT_EQ(d.ok("list_connections"), Json::array());
}

// The endpoint query succeeds, the session never completes: the attempt ends after
// connect_timeout_secs with its text, and every connection it opened is closed by then.
TEST_F(Connections, AStalledServerEndsTheAttemptAfterTheConnectTimeout) {
  auto proxy = stall_at_create_session();
  DataTree tree;
  DriverSession d(tree);
  shorten_connect_timeout(d);
  const std::string url = loopback_url(proxy->port());

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.err("connect", connect_args("Stalled", url)),
            "could not connect to server (timed out or connection refused)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GE(proxy->connections_stalled(), 1);
  // The attempt closed its socket before answering; the proxy notices on its own thread.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (proxy->connections_open() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy->connections_open(), 0);
  EXPECT_EQ(d.ok("list_connections"), Json::array());
}

// Which endpoint a connection uses: the requested policy is never traded for a weaker one, and the
// requested mode picks among that policy's endpoints.
TEST_F(Connections, EndpointChoiceTable) {
  const std::string sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  const std::string nope = "http://opcfoundation.org/UA/SecurityPolicy#Nope";
  struct Case {
    std::string policy, user, password;
    std::optional<std::string> update_mode;  // then update_connection with this mode after connect
    std::string expected;                    // the mode stored, or the failure text
  };
  const Case cases[] = {
      {kNone, "", "", std::nullopt, "None"},
      {kNone, "user1", "wrong", std::nullopt, "None"},  // no user name over an unsecured endpoint
      {sha256, "", "", std::nullopt, "SignAndEncrypt"},
      {sha256, "user1", "password1", std::nullopt, "SignAndEncrypt"},
      {sha256, "", "", "Sign", "Sign"},
      {sha256, "", "", "SignAndEncrypt", "SignAndEncrypt"},
      {"", "", "", std::nullopt, "None"},  // no policy asked: the first endpoint with the URL
      {nope, "", "", std::nullopt, "server offers no endpoint with security policy " + nope},
  };
  DataTree tree;
  DriverSession d(tree);
  for (const auto& c : cases) {
    auto a = d.call("connect", connect_args("choice", peer_url(), c.policy, c.user, c.password));
    if (!a.contains("ok")) {
      EXPECT_EQ(a.value("err", a.dump()), c.expected) << c.policy;
      continue;
    }
    Json info = a["ok"];
    if (c.update_mode) {
      Json u = {{"connId", info["id"]},       {"name", "choice"},
                {"url", peer_url()},          {"endpointUrl", peer_url()},
                {"securityPolicy", c.policy}, {"securityMode", *c.update_mode},
                {"username", c.user},         {"password", c.password}};
      info = d.ok("update_connection", u);
    }
    EXPECT_EQ(info["status"], "connected") << c.policy << " " << info.dump();
    EXPECT_EQ(info["security_mode"], c.expected) << c.policy;
    d.ok("remove_connection", {{"connId", info["id"]}});
  }
}

TEST_F(Connections, DiscoveryAnswersServersAndEndpointsInTheServersOrder) {
  DataTree tree;
  DriverSession d(tree);
  auto servers = d.ok("find_servers", {{"url", peer_url()}});
  ASSERT_TRUE(servers.is_array()) << servers;
  ASSERT_GE(servers.size(), 1u);
  EXPECT_EQ(servers[0]["application_uri"], "urn:vellora:peer");
  EXPECT_EQ(servers[0]["application_type"], "Server");
  EXPECT_TRUE(servers[0]["discovery_urls"].is_array());

  auto endpoints = d.ok("get_endpoints", {{"url", peer_url()}});
  ASSERT_TRUE(endpoints.is_array()) << endpoints;
  ASSERT_GE(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0]["security_policy"], kNone);
  EXPECT_EQ(endpoints[0]["security_mode"], "None");
  for (auto& e : endpoints) {
    EXPECT_EQ(e["endpoint_url"], peer_url());
    EXPECT_EQ(e["server"]["application_uri"], "urn:vellora:peer");
    EXPECT_EQ(
        std::vector<std::string>({"endpoint_url", "security_policy", "security_mode", "server"}),
        [&] {
          std::vector<std::string> keys;
          for (auto& [k, v] : e.items()) keys.push_back(k);
          return keys;
        }());
  }
  EXPECT_EQ(d.err("get_endpoints", {{"url", "http://127.0.0.1:1"}}),
            "BadInvalidArgument: Invalid OPC-UA URL: http://127.0.0.1:1");
  EXPECT_EQ(d.err("find_servers", {{"url", "not a url"}}),
            "BadInvalidArgument: Invalid OPC-UA URL: not a url");
  // Nobody listening: the stack's status and message, and nothing stored.
  const std::string dead = loopback_url(closed_port());
  for (const char* cmd : {"get_endpoints", "find_servers"})
    EXPECT_TRUE(d.err(cmd, {{"url", dead}}).starts_with("Bad")) << cmd;
  EXPECT_EQ(d.ok("list_connections"), Json::array());
}

TEST_F(Connections, CommandsOnOneConnectionRunOneAfterAnother) {
  DataTree tree;
  {
    DriverSession d(tree);
    const std::string id = connect_id(d, connect_args("Line 1", peer_url()));
    ASSERT_FALSE(id.empty());
    d.ok("disconnect", {{"connId", id}});

    // Two reconnects at once: one opens the connection, the other finds it open.
    int first = d.send("reconnect", {{"connId", id}});
    int second = d.send("reconnect", {{"connId", id}});
    auto a = d.wait(first), b = d.wait(second);
    EXPECT_EQ(a.contains("ok") + b.contains("ok"), 1) << a << b;
    EXPECT_EQ((a.contains("err") ? a : b)["err"], "connection is already connected");

    // A removal sent while a reconnect is under way wins in the end.
    d.ok("disconnect", {{"connId", id}});
    int reopen = d.send("reconnect", {{"connId", id}});
    int remove = d.send("remove_connection", {{"connId", id}});
    d.wait(reopen);
    EXPECT_EQ(d.wait(remove)["ok"], nullptr);
    EXPECT_EQ(d.ok("list_connections"), Json::array());
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(sql(tree.database(), "SELECT count(*) FROM connections"), (Rows{{"0"}}));
}

// While update_connection holds an open connection reserved across its attempt towards a server
// that never completes the session, list_connections waits for the outcome and shows it, and a
// group rename waits for the whole command; commands that do not touch the entry answer meanwhile.
TEST_F(Connections, CommandsWaitForAConnectionUnderUpdate) {
  auto proxy = stall_at_create_session();
  DataTree tree;
  DriverSession d(tree);
  shorten_connect_timeout(d);
  const std::string id = connect_id(d, connect_args("Line 1", peer_url()));
  ASSERT_FALSE(id.empty());
  d.ok("set_connection_group", {{"connId", id}, {"group", "A"}});
  const std::string stalled = loopback_url(proxy->port());

  Json edit = update_args(id, "Line 2", stalled, "None", "");
  edit["username"] = "";
  int update = d.send("update_connection", edit);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (proxy->connections_stalled() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(proxy->connections_stalled(), 1) << "the attempt never reached the stalled server";

  int list = d.send("list_connections");
  int rename = d.send("rename_group", {{"oldName", "A"}, {"newName", "B"}});
  EXPECT_EQ(d.call("list_groups", Json::object(), 3s)["ok"], Json::array());  // not held up
  const std::string failed = "error: could not connect to server (timed out or connection refused)";
  auto listed = d.wait(list);
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["name"], "Line 2");
  EXPECT_EQ(listed["ok"][0]["status"], failed);
  EXPECT_EQ(listed["ok"][0]["connected"], false);
  auto updated = d.wait(update);
  EXPECT_EQ(updated["ok"]["status"], failed);
  EXPECT_EQ(updated["ok"]["group"], "A");  // the rename came after the update's row was written
  EXPECT_EQ(d.wait(rename)["ok"], nullptr);
  EXPECT_EQ(find(d, id)["group"], "B");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(sql(tree.database(), "SELECT \"group\" FROM connections"), (Rows{{"B"}}));
}

// A user name over secured endpoints: the right password opens the session, a wrong one is turned
// down (with the connecting step's failure text and the server's refusal), and an edit with an
// empty password keeps the stored one.
TEST_F(Connections, UserNameLoginOverSecuredEndpoints) {
  struct Case {
    std::string policy, password;
    std::string expected;  // the status of the new connection, or the failure text
  };
  const std::string base = "http://opcfoundation.org/UA/SecurityPolicy#";
  const std::string kRefused =
      "could not connect to server (timed out or connection refused): BadUserAccessDenied: The "
      "server refused the ActivateSession request";
  const Case cases[] = {
      {base + "Basic256Sha256", "password1", "connected"},
      {base + "Aes256_Sha256_RsaPss", "password1", "connected"},
      {base + "Aes128_Sha256_RsaOaep", "password1", "connected"},
      {base + "Basic256Sha256", "wrong", kRefused},
      {base + "Aes256_Sha256_RsaPss", "", kRefused},
  };
  DataTree tree;
  std::string kept;  // a connection that logged in, for the edit below
  {
    DriverSession d(tree);
    for (const auto& c : cases) {
      auto a = d.call("connect", connect_args("login", peer_url(), c.policy, "user1", c.password));
      if (c.expected != "connected") {
        EXPECT_EQ(a.value("err", ""), c.expected) << c.policy << " " << a;
        continue;
      }
      ASSERT_TRUE(a.contains("ok")) << c.policy << " " << a;
      EXPECT_EQ(a["ok"]["status"], "connected");
      EXPECT_EQ(a["ok"]["security_mode"], "SignAndEncrypt");
      EXPECT_EQ(a["ok"]["username"], "user1");
      EXPECT_EQ(a["ok"]["has_password"], true);
      if (kept.empty())
        kept = a["ok"]["id"];
      else
        d.ok("remove_connection", {{"connId", a["ok"]["id"]}});
    }
    EXPECT_EQ(d.ok("list_connections").size(), 1u);  // no refused login left an entry

    // Edited while open, with the password left empty: the stored one logs in again.
    Json edit = {{"connId", kept},
                 {"name", "login 2"},
                 {"url", peer_url()},
                 {"endpointUrl", peer_url()},
                 {"securityPolicy", cases[0].policy},
                 {"securityMode", "SignAndEncrypt"},
                 {"username", "user1"},
                 {"password", ""}};
    auto edited = d.ok("update_connection", edit);
    EXPECT_EQ(edited["status"], "connected") << edited;
    EXPECT_EQ(edited["has_password"], true);
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(sql(tree.database(), "SELECT password FROM connections WHERE id = '" + kept + "'"),
            (Rows{{"password1"}}));
  DriverSession again(tree);  // the stored password, read back at start, still logs in
  EXPECT_EQ(again.ok("reconnect", {{"connId", kept}})["status"], "connected");
}

// A refused row: connect closes what it opened and stores nothing, so a retry makes exactly one
// connection; reconnect keeps its open session and answers it.
TEST_F(Connections, ARefusedRowUndoesConnectButNotReconnect) {
  DataTree tree;
  const std::string id = stored_connection(tree);
  ASSERT_FALSE(id.empty());
  auto made = sql(tree.database(),
                  "CREATE TRIGGER refuse BEFORE INSERT ON connections"
                  " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                  "CREATE TRIGGER refuse_update BEFORE UPDATE ON connections"
                  " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_TRUE(made.empty()) << made[0][0];
  DriverSession d(tree);
  EXPECT_EQ(d.err("connect", connect_args("Line 2", peer_url())), "refused");
  ASSERT_EQ(d.ok("list_connections").size(), 1u);

  auto info = d.ok("reconnect", {{"connId", id}});
  EXPECT_EQ(info["status"], "connected") << info;
  EXPECT_EQ(find(d, id)["connected"], true);
  EXPECT_EQ(d.ok("disconnect", {{"connId", id}}), nullptr);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(sql(tree.database(), "SELECT count(*) FROM connections"), (Rows{{"1"}}));
}
