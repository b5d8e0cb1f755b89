/*
 * Drives the command dispatcher through its public calls: a name and a JSON argument text go into
 * dispatch, which says whether it took the name and answers later through a callback. The helpers
 * turn that callback into a promise, wait a bounded time, then call wait_idle so the dispatcher is
 * not destroyed while its task is still finishing. The fixture registers state and trivial
 * handlers on a two-worker runtime. The tests then cover name matching, argument checks and their
 * texts, the thread each command answers on, placement beside a connection, browser opening, and
 * the record and value texts of the JSON reader.
 */
#include "app/args.h"
#include "app/dispatcher.h"
#include "vellora/commit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>
#include <vector>

using namespace vellora;
using namespace vellora::app;

namespace {

// taken is dispatch's own return; result stays empty when the name was refused or no answer
// arrived within the wait.
struct Answer {
  bool taken;
  std::optional<Result<Json>> result;
};

// Dispatches and waits (bounded) for the answer.
Answer run(Dispatcher& d, std::string_view name, std::string_view args) {
  // The promise is shared with the callback, so it stays alive if the answer comes after run has
  // given up waiting and returned.
  auto p = std::make_shared<std::promise<Result<Json>>>();
  auto f = p->get_future();
  bool taken = d.dispatch(name, args, [p](Result<Json> r) { p->set_value(std::move(r)); });
  if (!taken) return {false, std::nullopt};
  // A hung command shows as no answer after ten seconds instead of blocking the test.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {true, std::nullopt};
  // The task still counts itself out after answering; a test may destroy the dispatcher next.
  d.wait_idle();
  return {true, f.get()};
}

// Folds an answer into one comparable string: a marker for refusal, silence or success, otherwise
// the error text.
std::string error_of(Dispatcher& d, std::string_view name, std::string_view args) {
  auto a = run(d, name, args);
  if (!a.taken) return "<not taken>";
  if (!a.result) return "<no answer>";
  return a.result->ok() ? "<ok>" : a.result->error();
}

struct Fixture : ::testing::Test {
  // Two workers, because the placement test needs unplaced commands to spread over more than one
  // thread.
  runtime::Runtime rt{2};
  // Declared after rt, so the runtime is built before the dispatcher and destroyed after it.
  Dispatcher d{rt, Host{}};
  Fixture() {
    // A stand-in state and handlers, so argument reading is what is under test.
    d.set_state(std::shared_ptr<AppState>(reinterpret_cast<AppState*>(new int(0)),
                                          [](AppState* p) { delete reinterpret_cast<int*>(p); }));
    // Each of these answers "handled" whatever its arguments, so any error seen for them comes
    // from the dispatcher's argument reading.
    for (auto name : {"scan_network", "save_node", "set_connection_pinned", "connect",
                      "read_node_values", "set_connection_settings"}) {
      d.add_handler(name, [](CommandContext&) -> asio::awaitable<Result<Json>> {
        co_return Json("handled");
      });
    }
  }
};

}  // namespace

// A change of case, an extra or missing trailing letter and the empty name all leave the command
// untaken.
TEST_F(Fixture, NamesAreMatchedExactly) {
  EXPECT_FALSE(run(d, "GET_APP_INFO", "{}").taken);
  EXPECT_FALSE(run(d, "get_app_infos", "{}").taken);
  EXPECT_FALSE(run(d, "get_app_inf", "{}").taken);
  EXPECT_FALSE(run(d, "", "{}").taken);
  // get_app_info has no handler added here, yet it answers.
  auto info = run(d, "get_app_info", "{}");
  ASSERT_TRUE(info.result && info.result->ok());
  EXPECT_EQ(info.result->value().dump(),
            fmt::format(R"({{"name":"Vellora","version":"0.2.0","identifier":"com.tammerloft.vellora","commit":"{}"}})",
                        vellora::kAppCommit));
}

// Texts follow the target type: port is u16, so 70000 and -1 are integers with wrong values, while
// 1.5 and "80" are of the wrong type; each text names the argument and the command.
TEST_F(Fixture, ArgumentErrorsUseTheShellTexts) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* expected;
  } cases[] = {
      {"scan_network", R"({"port":70000})",
       "invalid args `port` for command `scan_network`: invalid value: integer `70000`, expected u16"},
      {"scan_network", R"({"port":-1})",
       "invalid args `port` for command `scan_network`: invalid value: integer `-1`, expected u16"},
      {"scan_network", R"({"port":1.5})",
       "invalid args `port` for command `scan_network`: invalid type: floating point `1.5`, expected u16"},
      {"scan_network", R"({"port":"80"})",
       "invalid args `port` for command `scan_network`: invalid type: string \"80\", expected u16"},
      {"scan_network", R"({})",
       "invalid args `port` for command `scan_network`: command scan_network missing required key port"},
      {"save_node", R"({"connId":"c","nodeId":"i=85","browseName":"b","displayName":"d","dataType":"t"})",
       "invalid args `monitorId` for command `save_node`: command save_node missing required key monitorId"},
      {"set_connection_pinned", R"({"connId":"c","pinned":"true"})",
       "invalid args `pinned` for command `set_connection_pinned`: invalid type: string \"true\", expected a boolean"},
      // Two keys missing: the first in table order is named.
      {"connect", R"({"name":"n","endpointUrl":"e","securityPolicy":"p","password":"x"})",
       "invalid args `url` for command `connect`: command connect missing required key url"},
      {"connect", R"({"name":null})",
       "invalid args `name` for command `connect`: invalid type: null, expected a string"},
      {"read_node_values", R"({"connId":"c","nodeIds":["i=1",2]})",
       "invalid args `nodeIds` for command `read_node_values`: invalid type: integer `2`, expected a string"},
      {"read_node_values", R"({"connId":"c","nodeIds":{}})",
       "invalid args `nodeIds` for command `read_node_values`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(d, c.cmd, c.args), c.expected) << c.cmd << " " << c.args;
  }
}

// Empty strings count as present (monitorId, username, password), and 0 and 65535 are the two ends
// of u16.
TEST_F(Fixture, ValidArgumentsReachTheHandler) {
  const char* ok[][2] = {
      {"save_node", R"({"connId":"c","monitorId":"","nodeId":"i=85","browseName":"b","displayName":"d","dataType":"t"})"},
      {"scan_network", R"({"port":0})"},
      {"scan_network", R"({"port":65535})"},
      // connect ignores a securityMode key.
      {"connect", R"({"name":"n","url":"u","endpointUrl":"e","securityPolicy":"p","username":"","password":"","securityMode":"Sign"})"},
  };
  for (auto& c : ok) {
    auto a = run(d, c[0], c[1]);
    ASSERT_TRUE(a.result) << c[0];
    EXPECT_TRUE(a.result->ok()) << c[0] << ": " << a.result->error();
  }
}

// A command holds only its own arguments while it runs or waits: members it does not read are gone
// before it starts, and each one it reads is taken out of the request.
TEST_F(Fixture, ACommandHoldsOnlyTheArgumentsItHasNotTakenYet) {
  std::vector<std::string> seen;
  d.add_handler("create_group", [&seen](CommandContext& c) -> asio::awaitable<Result<Json>> {
    // pad and more, which this handler never reads, are already gone when it starts.
    seen.push_back(c.args.doc().root().dump());
    const std::string name = c.args.text("name");
    // After text("name") the value has been moved out, leaving null under its key.
    seen.push_back(c.args.doc().root().dump());
    co_return Json(name);
  });
  auto a = run(d, "create_group", R"({"pad":[{},{},{}],"name":"n","more":"text"})");
  ASSERT_TRUE(a.result && a.result->ok());
  EXPECT_EQ(a.result->value(), "n");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"name":"n"})", R"({"name":null})"}));
}

// browse_node checks its arguments before finding it has no handler, so a missing nodeId wins over
// the not-found answer.
TEST_F(Fixture, UnbuiltHandlersAnswerNotFoundAfterTheirArgumentsAreRead) {
  EXPECT_EQ(error_of(d, "browse_node", R"({"connId":"c"})"),
            "invalid args `nodeId` for command `browse_node`: command browse_node missing required key nodeId");
  EXPECT_EQ(error_of(d, "browse_node", R"({"connId":"c","nodeId":"i=85"})"),
            "Command browse_node not found");
}

// Arguments from the page nested past the reader's limit are refused at once, whole.
TEST_F(Fixture, ArgumentsNestedPastTheLimitAreRefused) {
  // The object is level one and each bracket pair adds one, so depth 128 puts 127 arrays inside
  // extra.
  auto args = [](std::size_t depth) {  // the arguments object is the first level
    return R"({"port":1,"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  for (std::size_t depth : {std::size_t{127}, std::size_t{128}}) {
    auto a = run(d, "scan_network", args(depth));
    ASSERT_TRUE(a.result) << depth;
    EXPECT_TRUE(a.result->ok()) << depth << ": " << a.result->error();
  }
  // The text names no argument key, unlike the per-key texts above, even though port itself is
  // valid.
  for (std::size_t depth : {std::size_t{129}, std::size_t{100'000}}) {
    EXPECT_EQ(error_of(d, "scan_network", args(depth)),
              "invalid args for command scan_network: JSON nested deeper than 128 levels")
        << depth;
  }
}

// The table decides where a command runs: the ones marked Main answer on the caller's thread before
// dispatch returns; every other one answers from a runtime task.
TEST_F(Fixture, TheTableSaysWhichCommandsAnswerOnTheCallersThread) {
  int on_main = 0;
  // Every name in the table is dispatched with an empty object; the answer may be an error, as
  // only the thread it arrives on is checked.
  for (const CommandSpec& command : command_table()) {
    const auto caller = std::this_thread::get_id();
    auto a = std::make_shared<std::promise<std::thread::id>>();
    auto answered = a->get_future();
    ASSERT_TRUE(d.dispatch(command.name, "{}",
                           [a](Result<Json>) { a->set_value(std::this_thread::get_id()); }));
    // A zero wait just after dispatch returns tells whether the callback already ran during the
    // call.
    const bool answered_at_once =
        answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << command.name;
    d.wait_idle();
    const std::thread::id answered_on = answered.get();
    if (command.runs == RunsOn::Main) {
      ++on_main;
      EXPECT_TRUE(answered_at_once) << command.name;
      EXPECT_EQ(answered_on, caller) << command.name;
    } else {
      EXPECT_NE(answered_on, caller) << command.name;
    }
  }
  EXPECT_EQ(on_main, 2);  // get_app_info and open_in_browser
}

// A command that names a connection runs where the app places it (beside that connection's
// session); one the app does not place, or that names none, runs on a worker as before.
TEST_F(Fixture, CommandsNamingAConnectionRunWhereTheAppPlacesThem) {
  // Spawns a coroutine on the executor and blocks on its future to learn which thread that
  // executor runs on.
  auto thread_of = [](const runtime::Executor& ex) {
    return asio::co_spawn(
               ex,
               []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
               asio::use_future)
        .get();
  };
  const runtime::Executor placed = rt.executor();
  const std::thread::id placed_thread = thread_of(placed);
  // Only "open" is placed, beside placed, and the test expects that executor to run on placed's
  // thread; any other id gets the default.
  d.set_placement([&](AppState&, const std::string& conn_id) -> std::optional<runtime::Executor> {
    if (conn_id != "open") return std::nullopt;
    return rt.executor_beside(placed);
  });
  auto ran_on = std::make_shared<std::thread::id>();
  d.add_handler("disconnect", [ran_on](CommandContext&) -> asio::awaitable<Result<Json>> {
    *ran_on = std::this_thread::get_id();
    co_return Json(nullptr);
  });
  std::set<std::thread::id> elsewhere;
  // Several times: a command left unplaced would be spread over both workers.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(error_of(d, "disconnect", R"({"connId":"open"})"), "<ok>");
    EXPECT_EQ(*ran_on, placed_thread);
    ASSERT_EQ(error_of(d, "disconnect", R"({"connId":"closed"})"), "<ok>");
    // Unplaced runs are collected; over six tries they are expected to land on both workers.
    elsewhere.insert(*ran_on);
  }
  EXPECT_EQ(elsewhere.size(), 2u);
  // A connection id that is no text is refused by the argument check, wherever it runs.
  EXPECT_EQ(error_of(d, "disconnect", R"({"connId":7})"),
            "invalid args `connId` for command `disconnect`: invalid type: integer `7`, expected a "
            "string");
}

// Unlike the fixture, this test has no set_state call, so a command that needs the state is
// refused with this text.
TEST(DispatcherState, CommandsNeedTheStateRegistered) {
  runtime::Runtime rt{1};
  Dispatcher d{rt, Host{}};
  EXPECT_EQ(error_of(d, "list_connections", "{}"),
            "state not managed for field `state` on command `list_connections`. You must register "
            "the state before using this command");
}

TEST(DispatcherBrowser, OpensOnlyWebAddresses) {
  runtime::Runtime rt{1};
  std::vector<std::string> opened;
  Host host;
  // Records each address the host is asked to open and fails those containing "fail", so the
  // dispatcher's wrapping of a host error can be seen.
  host.open_url = [&](const std::string& url, std::function<void(Result<void>)> done) {
    opened.push_back(url);
    done(url.find("fail") != std::string::npos ? Result<void>(Error{"boom"}) : Result<void>());
  };
  Dispatcher d{rt, host};
  EXPECT_EQ(error_of(d, "open_in_browser", R"({"url":"https://example.invalid/x"})"), "<ok>");
  // An upper-case scheme still counts as a web address, and the host's "boom" is wrapped with the
  // address.
  EXPECT_EQ(error_of(d, "open_in_browser", R"({"url":"HTTP://example.invalid/fail"})"),
            "failed to open HTTP://example.invalid/fail: boom");
  // Non-web schemes, an option-like text and an http address with nothing after the scheme are all
  // refused; rfind at position 0 checks only the shared prefix, not the reason after it.
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "-n", "http://"}) {
    auto args = Json{{"url", url}}.dump();
    EXPECT_EQ(error_of(d, "open_in_browser", args).rfind(fmt::format("failed to open {}: ", url), 0), 0u) << url;
  }
  // Only the two web addresses reached the host.
  EXPECT_EQ(opened.size(), 2u);
}

TEST(JsonReader, RecordsReportTheFirstProblemInDocumentOrder) {
  static constexpr std::string_view fields[] = {"a", "b", "c"};
  auto read = [](const JsonDoc& member) -> std::string {
    auto err = read_record(member, "", member.root(), "Rec", fields,
                           [](std::size_t, const Json& v) -> std::optional<std::string> {
                             auto r = read_u32(v);
                             if (auto* e = std::get_if<ReadError>(&r)) return e->text;
                             return std::nullopt;
                           });
    return err ? *err : "ok";
  };
  // The member copied out of its document and moved out of it read alike, duplicates included.
  auto check = [&](std::string_view text) -> std::string {
    auto doc = JsonDoc::parse(text);
    const std::string copied = read(doc.member("r"));
    const std::string moved = read(std::move(doc).member("r"));
    EXPECT_EQ(copied, moved) << text;
    return moved;
  };
  EXPECT_EQ(check(R"({"r":{"a":1,"b":2,"c":3}})"), "ok");
  EXPECT_EQ(check(R"({"r":{"a":1,"b":2,"c":3,"zz":true}})"), "ok");
  EXPECT_EQ(check(R"({"r":{"a":1,"c":3}})"), "missing field `b`");
  EXPECT_EQ(check(R"({"r":{"a":1,"a":2,"b":2,"c":3}})"), "duplicate field `a`");
  // b's bad type comes before the second a in the text, so it is reported instead of the
  // duplicate.
  EXPECT_EQ(check(R"({"r":{"a":1,"b":"x","a":2}})"), "invalid type: string \"x\", expected u32");
  // Duplicates of a key that is not in fields are not reported.
  EXPECT_EQ(check(R"({"r":{"a":1,"zz":1,"zz":2,"b":2,"c":3}})"), "ok");
  // An array is read by position and must have exactly three elements; fewer and more get
  // different texts.
  EXPECT_EQ(check(R"({"r":[1,2,3]})"), "ok");
  EXPECT_EQ(check(R"({"r":[1,2]})"), "invalid length 2, expected struct Rec with 3 elements");
  EXPECT_EQ(check(R"({"r":[1,2,3,4]})"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(check(R"({"r":"x"})"), "invalid type: string \"x\", expected struct Rec");
  // 4294967296 is 2^32, one past the u32 range.
  EXPECT_EQ(check(R"({"r":{"a":4294967296,"b":2,"c":3}})"),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonReader, TextsOfUnexpectedValues) {
  struct {
    const char* json;
    const char* text;
  } cases[] = {{"null", "null"},
               {"true", "boolean `true`"},
               {"-5", "integer `-5`"},
               {"18446744073709551615", "integer `18446744073709551615`"},
               {"2.0", "floating point `2.0`"},
               {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
               {"[]", "sequence"},
               {"{}", "map"}};
  // Scalars are named with their literal, strings are shown escaped, and arrays and maps are named
  // only by their kind.
  for (auto& c : cases) EXPECT_EQ(reader_text::unexpected(Json::parse(c.json)), c.text) << c.json;
  std::string_view two[] = {"subscription", "polling"};
  // Two names are joined with "or"; three or more follow "one of".
  EXPECT_EQ(reader_text::unknown_variant("Polling", two),
            "unknown variant `Polling`, expected `subscription` or `polling`");
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(reader_text::unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}
