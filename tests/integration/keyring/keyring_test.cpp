// Connection passwords in a real Secret Service (a private gnome-keyring on a private bus, see
// with_keyring.sh), through vellora-driver against the peer: a password given to `connect` lands
// in the keyring and not in the database, and logs in again after a restart; a clear password of
// an earlier start without a keyring moves there at the next start with one; a start whose session
// bus never answers goes on, after a bounded wait, with the passwords in their column.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "driver_session.h"

using namespace vellora::test;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

namespace {

const std::string kSecured = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// The keyring item of a connection, read the way any Secret Service client reads it.
std::optional<std::string> keyring_item(const std::string& connection_id) {
  SecretSchema schema{};
  schema.name = "com.tammerloft.vellora.Password";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"connection_id", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "connection_id",
                                              connection_id.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

std::vector<std::string> session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return {std::string("DBUS_SESSION_BUS_ADDRESS=") + (address ? address : "")};
}

Rows password_column(const DataTree& tree, const std::string& id) {
  return sql(tree.database(), "SELECT password FROM connections WHERE id = '" + id + "'");
}

// The file or its write-ahead log.
bool database_holds(const DataTree& tree, const std::string& text) {
  for (const auto& file : {tree.database().string(), tree.database().string() + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

Json login(const std::string& name) {
  return {{"name", name},
          {"url", peer_url()},
          {"endpointUrl", peer_url()},
          {"securityPolicy", kSecured},
          {"username", "user1"},
          {"password", "password1"}};
}

Json find(DriverSession& d, const std::string& id) {
  for (auto& c : d.ok("list_connections"))
    if (c["id"] == id) return c;
  return nullptr;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peer_port() == 0) GTEST_SKIP() << "the test peer is not running";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no private keyring (dbus-run-session, gnome-keyring-daemon)";
  }
  DataTree tree;
};

TEST_F(Keyring, PasswordLivesInTheKeyringAcrossRestarts) {
  std::string id;
  {
    DriverSession d(tree, session_bus());
    auto info = d.ok("connect", login("line 1"));
    ASSERT_TRUE(info.is_object()) << info;
    EXPECT_EQ(info["has_password"], true);
    id = info["id"];
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(password_column(tree, id), (Rows{{""}}));
  EXPECT_EQ(keyring_item(id), "password1");
  EXPECT_FALSE(database_holds(tree, "password1"));

  DriverSession d(tree, session_bus());
  EXPECT_EQ(find(d, id)["has_password"], true);
  auto again = d.ok("reconnect", {{"connId", id}});
  ASSERT_TRUE(again.is_object()) << again;
  EXPECT_EQ(again["status"], "connected");
  // An edit of the open connection with an empty password logs in with the kept one.
  auto edited = d.ok("update_connection", {{"connId", id},
                                           {"name", "line 1b"},
                                           {"url", peer_url()},
                                           {"endpointUrl", peer_url()},
                                           {"securityPolicy", kSecured},
                                           {"securityMode", "SignAndEncrypt"},
                                           {"username", "user1"},
                                           {"password", ""}});
  ASSERT_TRUE(edited.is_object()) << edited;
  EXPECT_EQ(edited["status"], "connected");
  EXPECT_EQ(edited["has_password"], true);
  EXPECT_EQ(keyring_item(id), "password1");
  EXPECT_EQ(d.ok("remove_connection", {{"connId", id}}), nullptr);
  EXPECT_EQ(keyring_item(id), std::nullopt);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(Keyring, ClearPasswordOfAStartWithoutKeyringMovesThereLater) {
  std::string id;
  {
    DriverSession headless(tree);  // no session bus: the column holds it, as before
    auto info = headless.ok("connect", login("line 2"));
    ASSERT_TRUE(info.is_object()) << info;
    id = info["id"];
    EXPECT_EQ(headless.finish(), 0);
  }
  EXPECT_EQ(password_column(tree, id), (Rows{{"password1"}}));
  EXPECT_EQ(keyring_item(id), std::nullopt);

  DriverSession d(tree, session_bus());
  EXPECT_EQ(find(d, id)["has_password"], true);
  EXPECT_EQ(keyring_item(id), "password1");
  EXPECT_EQ(password_column(tree, id), (Rows{{""}}));
  EXPECT_FALSE(database_holds(tree, "password1"));
  auto again = d.ok("reconnect", {{"connId", id}});
  ASSERT_TRUE(again.is_object()) << again;
  EXPECT_EQ(again["status"], "connected");
  EXPECT_EQ(d.finish(), 0);
}

// A bus that takes the connection and never says a word: the start waits a bounded time, then
// keeps passwords in their column.
TEST(SilentBus, StartGoesOnWithTheColumn) {
  DataTree tree;
  const std::string path = (tree.root() / "silent-bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  {
    DriverSession first(tree);
    EXPECT_EQ(first.ok("list_connections"), Json::array());
    EXPECT_EQ(first.finish(), 0);
  }
  sql(tree.database(),
      "INSERT INTO connections (id, name, url, username, password, created_at) VALUES "
      "('c', 'n', 'opc.tcp://127.0.0.1:1', 'op', 'clear-word', 'x')");

  DriverSession d(tree, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + path});
  auto listed = d.call("list_connections", Json::object(), 30s);
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["has_password"], true);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(password_column(tree, "c"), (Rows{{"clear-word"}}));
  ::close(listener);
}

}  // namespace
