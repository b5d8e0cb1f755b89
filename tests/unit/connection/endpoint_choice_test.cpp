/*
 * Tests choose_endpoint and security_mode_value. choose_endpoint picks an index into a list of
 * EndpointFacts (URL, security policy URI, mode number) for an asked URL, policy and optional
 * mode. security_mode_value maps mode names to those same numbers. One table drives both outcomes:
 * each row expects either the chosen index or the failure text, which is built from the row's own
 * policy string.
 */
#include "commands/connection/endpoint_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vellora::commands;

namespace {

// Policies and URLs are compared as whole strings, and kB differs from kA only in its text, so a
// URL match needs the exact string.
const std::string kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string kSha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const std::string kRsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
const std::string kPss = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
const std::string kA = "opc.tcp://plc:4840";
const std::string kB = "opc.tcp://plc.local:4840";

// The usual server: one URL, None first, then each policy in Sign and SignAndEncrypt.
const std::vector<EndpointFacts> kServer = {
    {kA, kNone, 1}, {kA, kRsa15, 2}, {kA, kRsa15, 3}, {kA, kSha256, 2}, {kA, kSha256, 3},
};
// Two URLs; the second URL offers Basic256Sha256 only with Sign, the first also as SignAndEncrypt.
const std::vector<EndpointFacts> kTwoUrls = {
    {kA, kNone, 1}, {kA, kSha256, 3}, {kB, kSha256, 2}, {kB, kNone, 1}, {kB, "[null]", 1},
};

}  // namespace

// The third member of each EndpointFacts is the number security_mode_value gives: 1 None, 2 Sign,
// 3 SignAndEncrypt.
TEST(EndpointChoice, Table) {
  struct Case {
    const char* what;
    const std::vector<EndpointFacts>& list;
    std::string url, policy;
    std::optional<int> mode;
    std::optional<std::size_t> chosen;  // nothing: the failure text is expected
  };
  // The rows pin down these rules. A URL-and-policy match beats a policy-only match, and the asked
  // mode picks among the matches. With no usable mode, the highest mode wins: kServer with
  // Basic256Sha256 gives index 4 (mode 3) over index 3 (mode 2). An empty policy takes the first
  // endpoint with the URL, or else index 0.
  const Case cases[] = {
      {"same URL, None asked", kServer, kA, kNone, std::nullopt, 0},
      {"same URL, policy asked, no mode: strongest", kServer, kA, kSha256, std::nullopt, 4},
      {"same URL, policy and Sign asked", kServer, kA, kSha256, 2, 3},
      {"same URL, policy and SignAndEncrypt asked", kServer, kA, kRsa15, 3, 2},
      {"mode asked but not offered: strongest", kServer, kA, kSha256, 1, 4},
      {"other URL, policy asked: by policy", kServer, kB, kSha256, std::nullopt, 4},
      {"other URL, policy and Sign asked", kServer, kB, kSha256, 2, 3},
      {"URL and policy together beat policy alone", kTwoUrls, kB, kSha256, std::nullopt, 2},
      {"URL and policy, then the mode among them", kTwoUrls, kA, kSha256, 2, 1},
      {"policy not offered", kServer, kA, kPss, std::nullopt, std::nullopt},
      {"policy not offered, other URL", kTwoUrls, kB, kRsa15, 3, std::nullopt},
      {"empty policy: first with the URL", kTwoUrls, kB, "", std::nullopt, 2},
      {"empty policy, unknown URL: first", kTwoUrls, "opc.tcp://elsewhere:1", "", std::nullopt, 0},
      {"None, URL offers None", kTwoUrls, kB, kNone, std::nullopt, 3},
      {"None not offered: first with the URL",
       {{kB, kSha256, 3}, {kA, kSha256, 2}},
       kA,
       kNone,
       std::nullopt,
       1},
      {"absent policy compares as [null]", kTwoUrls, kB, "[null]", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto r = choose_endpoint(c.list, c.url, c.policy, c.mode);
    if (c.chosen) {
      // ASSERT stops the test at the first unexpected failure and prints the error text that came
      // back.
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r.value(), *c.chosen) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // For the first failing row, the expected text ends with the Aes256_Sha256_RsaPss URI
      // exactly as asked.
      EXPECT_EQ(r.error(), "server offers no endpoint with security policy " + c.policy) << c.what;
    }
  }
}

// Names match case-sensitively, so "sign" yields no value, just like "Invalid".
TEST(EndpointChoice, ModeNames) {
  EXPECT_EQ(security_mode_value("None"), 1);
  EXPECT_EQ(security_mode_value("Sign"), 2);
  EXPECT_EQ(security_mode_value("SignAndEncrypt"), 3);
  EXPECT_EQ(security_mode_value("Invalid"), std::nullopt);
  EXPECT_EQ(security_mode_value("sign"), std::nullopt);
}
