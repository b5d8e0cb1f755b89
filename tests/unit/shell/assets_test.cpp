/*
 * Checks the page files built into the shell: asset_paths lists exactly three, load_asset returns
 * each one's text and nothing for any other path, and content_type_for gives each its type.
 * script_hash must equal the SHA-256 of the served script, appear in the page's integrity
 * attribute and sit in the policy string from content_security_policy.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

using namespace vellora::shell;

namespace {

const char* kScript = "/assets/index-GTiweqhT.js";

// SHA-256 gives 32 bytes, which base64 turns into 44 characters plus the terminating NUL that
// EVP_EncodeBlock writes, so 64 bytes is enough; the result is wrapped in the quoted 'sha256-…'
// form a policy source list uses.
std::string csp_hash_of(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(Assets, TableHoldsExactlyThePageFiles) {
  const std::vector<std::string_view> expected = {"/index.html", "/assets/index-DygzTVoi.css",
                                                  kScript};
  EXPECT_EQ(asset_paths(), expected);
}

TEST(Assets, EachFileDecompressesWithItsContentType) {
  struct Case {
    const char* path;
    const char* type;
    const char* marker;  // something the decompressed text must hold
  };
  for (const Case& c : {Case{"/index.html", "text/html", "<div id=\"root\">"},
                        Case{"/assets/index-DygzTVoi.css", "text/css", "{"},
                        Case{kScript, "text/javascript", "root"}}) {
    SCOPED_TRACE(c.path);
    auto body = load_asset(c.path);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(c.marker), std::string::npos);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

TEST(Assets, OtherPathsAreNotFound) {
  // Lookup is by exact path: a change of case, a trailing slash, a missing leading slash, a parent
  // step or an extra suffix all miss.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets/",
                           "/assets/index-GTiweqhT.js.map", "/../index.html", "/favicon.ico"}) {
    EXPECT_FALSE(load_asset(path)) << path;
  }
}

TEST(Assets, ServedScriptHashesToTheRecordedHash) {
  auto script = load_asset(kScript);
  ASSERT_TRUE(script);
  EXPECT_EQ(script_hash(), csp_hash_of(*script));
}

TEST(Assets, DocumentLoadsTheScriptUnderItsHash) {
  // The policy admits an external script only through a matching integrity attribute.
  auto html = load_asset("/index.html");
  ASSERT_TRUE(html);
  const std::string hash(script_hash());
  // Dropping the first and last character strips the quotes: 'sha256-X' becomes sha256-X, the form
  // an integrity attribute holds.
  EXPECT_NE(html->find("integrity=\"" + hash.substr(1, hash.size() - 2) + "\""), std::string::npos);
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src " + hash + "; object-src 'none'; img-src 'self' data:");
}

}  // namespace
