// What a client believes of a server's endpoints: sound pairings of policy and mode, and the
// agreement of the advertised list with the one in the server's CreateSession answer.
#include "opcua/endpoint_checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace vellora::opcua {
namespace {

// Prefix for policy names: endpoint() and token() append a short name such as "None" or
// "Basic256Sha256" to get the full policy URI.
const std::string kBase = "http://opcfoundation.org/UA/SecurityPolicy#";

// With an empty policy, security_policy_uri is left as a default String instead of one holding
// empty text.
UserTokenPolicy token(const char* id, UserTokenType type, std::string policy = {}) {
  UserTokenPolicy t;
  t.policy_id = String(id);
  t.token_type = type;
  t.security_policy_uri = policy.empty() ? String() : String(policy);
  return t;
}

EndpointDescription endpoint(const std::string& policy, MessageSecurityMode mode) {
  EndpointDescription e;
  e.endpoint_url = String("opc.tcp://plc:4840");
  e.security_policy_uri = String(kBase + policy);
  e.security_mode = mode;
  e.server_certificate = ByteString(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01});
  e.user_identity_tokens = {token("anonymous", UserTokenType::Anonymous),
                            token("username", UserTokenType::UserName, kBase + "Basic256Sha256")};
  return e;
}

// One endpoint per sound pairing; each case calls this twice to get two equal lists and then edits
// one or both.
std::vector<EndpointDescription> advertised() {
  return {endpoint("None", MessageSecurityMode::None),
          endpoint("Basic256Sha256", MessageSecurityMode::Sign),
          endpoint("Basic256Sha256", MessageSecurityMode::SignAndEncrypt)};
}

// Only None with None, and Basic256Sha256 with Sign or SignAndEncrypt, are sound. Invalid and a
// mode value outside the named ones fail as well.
TEST(EndpointChecks, PolicyAndModeMustGoTogether) {
  struct Case {
    const char* policy;
    MessageSecurityMode mode;
    bool sound;
  } cases[] = {
      {"None", MessageSecurityMode::None, true},
      {"Basic256Sha256", MessageSecurityMode::Sign, true},
      {"Basic256Sha256", MessageSecurityMode::SignAndEncrypt, true},
      {"Basic256Sha256", MessageSecurityMode::None, false},
      {"None", MessageSecurityMode::Sign, false},
      {"None", MessageSecurityMode::SignAndEncrypt, false},
      {"Basic256Sha256", MessageSecurityMode::Invalid, false},
      {"Basic256Sha256", static_cast<MessageSecurityMode>(9), false},
  };
  // The mode is printed as an integer so a failing row can be found even for the cast value 9.
  for (const Case& c : cases)
    EXPECT_EQ(sound_security_pairing(endpoint(c.policy, c.mode)), c.sound)
        << c.policy << " " << static_cast<int>(c.mode);
}

// Each case edits copies of advertised() and expects endpoint_list_difference either to return
// nothing or a text containing the given part.
TEST(EndpointChecks, CreateSessionListMustConfirmTheAdvertisedOne) {
  using Lists = std::function<void(std::vector<EndpointDescription> & advertised,
                                   std::vector<EndpointDescription> & in_session)>;
  const ByteString other_certificate(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x02});
  struct Case {
    const char* what;
    Lists change;
    const char* difference;  // part of the text; empty when the lists agree
  } cases[] = {
      {"the same lists", [](auto&, auto&) {}, ""},
      {"certificates left out of the session's list",
       [](auto&, auto& s) {
         // Expected to agree: a session list without certificates is not reported as a difference.
         for (auto& e : s) e.server_certificate = ByteString();
       },
       ""},
      {"other URLs in the session's list",
       [](auto&, auto& s) {
         // Also expected to agree, so the URLs inside the session's list are not compared with the
         // advertised ones.
         for (auto& e : s) e.endpoint_url = String("opc.tcp://127.0.0.7:4840");
       },
       ""},
      {"SignAndEncrypt stripped from the advertised list", [](auto& a, auto&) { a.pop_back(); },
       "Basic256Sha256 SignAndEncrypt is in the CreateSession answer but was not advertised"},
      {"a secured policy advertised with the mode None",
       [](auto& a, auto&) { a.push_back(endpoint("Basic256Sha256", MessageSecurityMode::None)); },
       "Basic256Sha256 None was advertised but is not in the CreateSession answer"},
      {"token policies set to None in the advertised list",
       [](auto& a, auto&) {
         // Every token policy in the advertised list now names None, so the None/None endpoint no
         // longer carries the same token policies as in the session's list.
         for (auto& e : a)
           for (auto& t : e.user_identity_tokens) t.security_policy_uri = String(kBase + "None");
       },
       "None None comes with other user token policies"},
      {"another certificate advertised",
       [&](auto& a, auto&) { a[1].server_certificate = other_certificate; },
       "Basic256Sha256 Sign comes with another server certificate"},
      {"no endpoints in the CreateSession answer", [](auto&, auto& s) { s.clear(); },
       "names no endpoints"},
      // A server with a second host name lists its endpoints under both when asked so, and in
      // CreateSession only those under the name the session was created for.
      {"the advertised list also names the server's other host name",
       [](auto& a, auto&) {
         // Full copies under a second host name, with the anonymous token's id changed; they are
         // expected to be ignored, since only the session's host name is compared.
         for (auto e : advertised()) {
           e.endpoint_url = String("opc.tcp://plc-17.invalid:4840");
           e.user_identity_tokens[0].policy_id = String("anonymous-2");
           a.push_back(std::move(e));
         }
       },
       ""},
      {"token policies set to None under the session's host name only",
       [](auto& a, auto&) {
         for (auto e : advertised()) {
           e.endpoint_url = String("opc.tcp://plc-17.invalid:4840");
           a.push_back(std::move(e));
         }
         // The first three entries are the originals under plc:4840, so only they change; the
         // copies under the other name keep their policies, and the difference is still reported.
         for (std::size_t i = 0; i < 3; ++i)
           for (auto& t : a[i].user_identity_tokens) t.security_policy_uri = String(kBase + "None");
       },
       "None None comes with other user token policies"},
      // Not chosen, and not named by the session: asked for under that name, the answer holds it.
      {"an endpoint advertised under the other host name only",
       [](auto& a, auto&) {
         // An unsound pairing, but under the other host name only, and no difference is expected.
         auto e = endpoint("Basic256Sha256", MessageSecurityMode::None);
         e.endpoint_url = String("opc.tcp://plc-17.invalid:4840");
         a.push_back(std::move(e));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = advertised();
    auto s = advertised();
    c.change(a, s);
    // The third argument is the URL the session was created for, the same one endpoint() sets.
    auto difference = endpoint_list_difference(a, s, String("opc.tcp://plc:4840"));
    // An empty expected text means the lists must agree. The streamed *difference is evaluated
    // only when the check fails, that is, when a difference exists.
    if (std::string(c.difference).empty()) {
      EXPECT_FALSE(difference) << *difference;
    } else {
      // ASSERT ends the test before an empty optional could be dereferenced on the next line.
      ASSERT_TRUE(difference);
      // Matched as a substring, so text around the expected part may vary.
      EXPECT_NE(difference->find(c.difference), std::string::npos) << *difference;
    }
  }
}

}  // namespace
}  // namespace vellora::opcua
