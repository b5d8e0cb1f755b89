// The self-update's pure parts: version comparison, the release answer's reader, the installer
// choice, file names and how they are shown, progress arithmetic and the download limit, the
// private download folder and signed release manifests.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "commands/update/download_folder.h"
#include "commands/update/install.h"
#include "commands/update/release_feed.h"
#include "commands/update/shown_text.h"
#include "commands/update/signature.h"
#include "opcua/node_id_text.h"
#include "temp_dir.h"

using namespace vellora::commands::update;
namespace fs = std::filesystem;

// Parses text and, when it is refused, records a failure with the parser's message and returns a
// default Version so the comparison that follows still runs.
Version version(std::string_view text) {
  auto v = parse_version(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error();
  return v.ok() ? *v : Version{};
}

// Major, minor and patch compare as integers, so 0.10.0 beats 0.9.9; on equal numbers only a
// release beats its own pre-release, two pre-releases of the same numbers are not newer in either
// order, and the last case uses the full 64-bit range.
TEST(UpdateVersion, Comparison) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.10.0", "0.9.9", true},  // numbers, not texts
      {"0.9.9", "0.10.0", false},
      {"0.2.0", "0.2.0", false},
      {"0.2.1", "0.2.0", true},
      {"1.0.0", "0.99.99", true},
      {"0.3.0", "1.0.0", false},
      {"1.2.0", "1.2.0-beta", true},  // a release beats its pre-release
      {"1.2.0-rc1", "1.2.0", false},
      {"1.2.0-rc2", "1.2.0-rc1", false},  // pre-release labels are never compared
      {"1.2.0-rc1", "1.2.0-rc2", false},
      {"1.3.0-rc1", "1.2.0", true},
      {"1.2.0", "1.3.0-rc1", false},
      {"18446744073709551615.0.0", "18446744073709551614.99.99", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(version(c.latest), version(c.current)), c.newer)
        << c.latest << " vs " << c.current;
}

// A version is three decimal fields with no leading zero, sign or space, optionally followed by a
// hyphen and a non-empty label such as rc.1 or beta-2.x; a field past 2^64 - 1 is refused instead
// of wrapping.
TEST(UpdateVersion, StrictReading) {
  EXPECT_EQ(version("1.20.3"), (Version{1, 20, 3, ""}));
  EXPECT_EQ(version("0.0.0"), (Version{0, 0, 0, ""}));
  EXPECT_EQ(version("2.0.0-rc.1"), (Version{2, 0, 0, "rc.1"}));
  EXPECT_EQ(version("2.0.0-beta-2.x"), (Version{2, 0, 0, "beta-2.x"}));
  EXPECT_EQ(version("18446744073709551615.1.2").major, std::numeric_limits<std::uint64_t>::max());

  // Anything but three numbers and an optional label is refused, with the text shown safely.
  const std::pair<std::string_view, std::string_view> malformed[] = {
      {"0.2.0.0.0.1", "0.2.0.0.0.1"},
      {"0.2", "0.2"},
      {"1", "1"},
      {"", ""},
      {"1..2", "1..2"},
      {"1.2.", "1.2."},
      {".1.2", ".1.2"},
      {"01.2.3", "01.2.3"},  // one text per version
      {"1.2.x", "1.2.x"},
      {"+1.2.3", "+1.2.3"},
      {"1.-2.3", "1.-2.3"},
      {" 1.2.3", " 1.2.3"},
      {"1.2.3 ", "1.2.3 "},
      {"1.2.3-", "1.2.3-"},
      {"1.2.3+build", "1.2.3+build"},
      {"1.2.3-rc 1", "1.2.3-rc 1"},
      {"18446744073709551616.0.0", "18446744073709551616.0.0"},  // past 64 bits
      {"v1.2.3", "v1.2.3"},
      {"1.2.3-\x1b[2J", "1.2.3-\\x1b[2J"},
      {"1.2.3-rc\xe2\x80\xae"
       "1",
       "1.2.3-rc\\u202e1"},
      {"\xef\xbc\x91.2.3", "\xef\xbc\x91.2.3"},  // a full-width digit
  };
  for (const auto& [text, shown] : malformed) {
    auto v = parse_version(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error(), fmt::format("'{}' is not a version (three numbers such as 1.4.0, "
                                     "optionally followed by a pre-release such as -rc.1)",
                                     shown));
  }
}

// version_of_tag strips the leading run of lower-case v, so vv1.2 gives 1.2 and a bare v the empty
// string, while an upper-case V stays and leaves the text unreadable as a version.
TEST(UpdateVersion, Tags) {
  const std::pair<const char*, const char*> tags[] = {
      {"v0.2.0", "0.2.0"}, {"vv1.2", "1.2"}, {"V1.2", "V1.2"}, {"1.2", "1.2"}, {"v", ""}};
  for (const auto& [tag, version] : tags) EXPECT_EQ(version_of_tag(tag), version) << tag;

  struct Case {
    const char* tag;
    const char* current;
    const char* answer;  // "true", "false" or the error's start
  };
  // release_is_newer reads both sides strictly and names the unreadable one; the tag is quoted
  // after its v is stripped, so v0.2.0.0.0.1 is reported as 0.2.0.0.0.1, and vv0.2.0 equals 0.2.0,
  // giving false.
  const Case cases[] = {
      {"v0.3.0", "0.2.0", "true"},
      {"0.3.0", "0.2.0", "true"},
      {"vv0.2.0", "0.2.0", "false"},
      {"v0.2.0.0.0.1", "0.2.0", "the latest release's tag names no version: '0.2.0.0.0.1'"},
      {"V0.3.0", "0.2.0", "the latest release's tag names no version: 'V0.3.0'"},
      {"v0.3.0", "0.2", "this program's own version is unreadable: '0.2'"},
  };
  for (const auto& c : cases) {
    auto newer = release_is_newer(c.tag, c.current);
    // Folding the result into one text lets ok and error cases be checked alike, and starts_with
    // lets an error case name only the message's start.
    const std::string answer = newer.ok() ? (*newer ? "true" : "false") : newer.error();
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.tag << " vs " << c.current << ": " << answer;
  }
}

// Unknown keys such as id are ignored, body and size may be null and come out empty, published_at
// and size may be missing entirely, and an asset's keys may come in any order.
TEST(UpdateFeed, ReadsReleases) {
  auto r = parse_release(R"({"id": 7, "tag_name": "v1.0", "body": null, "html_url": "https://h/r",
      "assets": [{"name": "a.AppImage", "browser_download_url": "https://h/a", "size": 5},
                 {"name": "b.deb", "browser_download_url": "https://h/b", "size": null},
                 {"browser_download_url": "https://h/c", "name": "c"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->tag_name, "v1.0");
  EXPECT_FALSE(r->body);
  EXPECT_EQ(r->html_url, "https://h/r");
  EXPECT_FALSE(r->published_at);
  ASSERT_EQ(r->assets.size(), 3u);
  EXPECT_EQ(r->assets[0].size, 5u);
  EXPECT_FALSE(r->assets[1].size);
  EXPECT_EQ(r->assets[2].name, "c");

  // Only tag_name is required; with no assets key the list is empty.
  auto bare = parse_release(R"({"tag_name": "1"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->assets.empty());
}

// Each message is compared whole, so its wording is fixed here; a key given twice is refused in
// the release and in an asset alike, and a negative or fractional size does not fit u64.
TEST(UpdateFeed, RefusesUnreadableAnswers) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct GiteaRelease"},
      {R"({"body": "x"})", "missing field `tag_name`"},
      {R"({"tag_name": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"tag_name": "a", "tag_name": "b"})", "duplicate field `tag_name`"},
      {R"({"tag_name": "a", "assets": null})", "invalid type: null, expected a sequence"},
      {R"({"tag_name": "a", "assets": [{"name": "x"}]})", "missing field `browser_download_url`"},
      {R"({"tag_name": "a", "assets": [{"name": "x", "browser_download_url": "u", "size": -1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"tag_name": "a", "assets": [{"name": "x", "browser_download_url": "u", "size": 1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"tag_name": "a", "assets": [{"name": "x", "name": "y", "browser_download_url": "u"}]})",
       "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // A feed nested deeper than any release is refused as it is read.
  auto feed = [](std::size_t depth) {  // the release object is the first level
    return R"({"tag_name": "v1", "extra": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_release(feed(127)).ok());
  EXPECT_TRUE(parse_release(feed(128)).ok());
  for (std::size_t depth : {std::size_t{129}, std::size_t{100'000}}) {
    auto deep = parse_release(feed(depth));
    ASSERT_FALSE(deep.ok()) << depth;
    EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels") << depth;
  }
  // Text that is not JSON at all, such as an HTML page, fails at its first character.
  auto html = parse_release("<html><body>maintenance</body></html>");
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(html.error().starts_with("parse error at line 1, column 1")) << html.error();
}

// choose_installer returns the index of the chosen asset, matching extensions without regard to
// case: an AppImage comes before any deb, the first of equals wins, and an extension followed by
// another, as in .AppImage.sig, does not count.
TEST(UpdateInstall, InstallerChoiceAndNames) {
  auto assets = [](std::initializer_list<const char*> names) {
    std::vector<GiteaAsset> v;
    for (auto n : names) v.push_back({n, "https://h/" + std::string(n), std::nullopt});
    return v;
  };
  EXPECT_EQ(choose_installer(assets({"app.deb", "App.AppImage"})), 1u);  // .appimage wins
  EXPECT_EQ(choose_installer(assets({"x.APPIMAGE", "y.AppImage"})), 0u);
  EXPECT_EQ(choose_installer(assets({"notes.txt", "v.DEB", "w.deb"})), 1u);
  EXPECT_EQ(choose_installer(assets({"notes.txt", "checksums.sha256"})), std::nullopt);
  EXPECT_EQ(choose_installer(assets({"App.AppImage.sig", "app.deb.zsync"})), std::nullopt);
  EXPECT_EQ(choose_installer({}), std::nullopt);

  // A plain name is non-empty, not . or .., and holds no slash; the string_view with an explicit
  // length of 6 keeps the NUL byte inside the name so it too is refused.
  for (std::string_view bad : {"", ".", "..", "../x.AppImage", "/x.AppImage", "a/b.deb"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  EXPECT_FALSE(is_plain_file_name(std::string_view("x\0.deb", 6)));
  // Control characters: a name is shown and run, it must not steer a terminal or a log.
  for (std::string_view bad : {"a\n.AppImage", "\x1b[2J.AppImage", "a\x7f.deb", "a\t.deb",
                               "\x01.AppImage", "a.AppImage\r", "\x1f.deb"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  // Leading dots, spaces, parentheses and valid multi-byte UTF-8 are all accepted.
  for (std::string_view good :
       {"App.AppImage", "...AppImage", ".appimage", "a b.deb", "V\xc3\xa9llora (x86_64).AppImage"})
    EXPECT_TRUE(is_plain_file_name(good)) << good;
}

// Names and versions from the release server in messages: what could steer a terminal or reorder
// what a reader sees is refused in names and escaped when shown, C1 and bidirectional controls as
// much as C0.
TEST(UpdateInstall, ShownText) {
  struct Case {
    std::string text;
    std::string shown;  // equal to text: shown as it is
  };
  const Case cases[] = {
      {"App.AppImage", "App.AppImage"},
      {"V\xc3\xa9llora \xe2\x80\x94 x.deb", "V\xc3\xa9llora \xe2\x80\x94 x.deb"},  // é, em dash
      {"\xf0\x9f\x93\xa6.deb", "\xf0\x9f\x93\xa6.deb"},                            // U+1F4E6
      {"\xc2\xa0\xc2\xa0.deb", "\xc2\xa0\xc2\xa0.deb"},  // U+00A0, the first past C1
      {"\xc2\xac\xc2\xae.deb", "\xc2\xac\xc2\xae.deb"},  // U+00AC, U+00AE beside the soft hyphen
      {"\xe2\x80\x8a\xe2\x80\x90.deb", "\xe2\x80\x8a\xe2\x80\x90.deb"},  // U+200A, U+2010
      {"\xe2\x81\x9f\xe2\x81\xb0.deb", "\xe2\x81\x9f\xe2\x81\xb0.deb"},  // U+205F, U+2070
      {"\xd8\x9b\xd8\x9d.deb", "\xd8\x9b\xd8\x9d.deb"},  // U+061B, U+061D beside U+061C
      {"\xef\xbb\xbe\xef\xbc\x80.deb", "\xef\xbb\xbe\xef\xbc\x80.deb"},  // U+FEFE, U+FF00
      {"a\nb", "a\\x0ab"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"up\xc2\x80.AppImage", "up\\u0080.AppImage"},  // C1, first
      {"up\xc2\x85.AppImage", "up\\u0085.AppImage"},  // next line
      {"up\xc2\x9f.AppImage", "up\\u009f.AppImage"},  // C1, last
      {"up\xe2\x80\xaa.deb", "up\\u202a.deb"},        // left-to-right embedding, first
      {"up\xe2\x80\xae.deb", "up\\u202e.deb"},        // right-to-left override
      {"up\xe2\x81\xa6.deb", "up\\u2066.deb"},        // left-to-right isolate
      {"up\xe2\x81\xa9.deb", "up\\u2069.deb"},        // pop directional isolate, last
      // Format characters (Cf) and the line and paragraph separators (Zl, Zp): invisible, or
      // breaking or turning the text they stand in.
      {"up\xc2\xad.deb", "up\\u00ad.deb"},            // soft hyphen
      {"up\xd8\x9c.deb", "up\\u061c.deb"},            // Arabic letter mark
      {"up\xe2\x80\x8b.deb", "up\\u200b.deb"},        // zero-width space
      {"up\xe2\x80\x8d.deb", "up\\u200d.deb"},        // zero-width joiner
      {"up\xe2\x80\x8f.deb", "up\\u200f.deb"},        // right-to-left mark
      {"up\xe2\x80\xa8.deb", "up\\u2028.deb"},        // line separator
      {"up\xe2\x80\xa9.deb", "up\\u2029.deb"},        // paragraph separator
      {"up\xe2\x81\xa0.deb", "up\\u2060.deb"},        // word joiner
      {"up\xe2\x81\xaa.deb", "up\\u206a.deb"},        // inhibit symmetric swapping
      {"up\xe2\x81\xaf.deb", "up\\u206f.deb"},        // nominal digit shapes
      {"up\xef\xbb\xbf.deb", "up\\ufeff.deb"},        // byte-order mark
      {"up\xef\xbf\xbb.deb", "up\\ufffb.deb"},        // interlinear annotation terminator
      {"up\xf3\xa0\x80\x81.deb", "up\\u{e0001}.deb"},  // language tag
      {"up\xf3\xa0\x81\xbf.deb", "up\\u{e007f}.deb"},  // cancel tag
      // Bytes that are not UTF-8: lone, truncated, overlong and surrogate forms.
      {"a\xff.deb", "a\\xff.deb"},
      {"a\x85.deb", "a\\x85.deb"},
      {"a\xe2\x80", "a\\xe2\\x80"},
      {"a\xc1\x85", "a\\xc1\\x85"},
      {"a\xe0\x82\x85", "a\\xe0\\x82\\x85"},
      {"a\xed\xa0\x80", "a\\xed\\xa0\\x80"},
      {"a\xf4\x90\x80\x80", "a\\xf4\\x90\\x80\\x80"},
  };
  // For each case here the three functions agree: a text is shown as is and is a plain file name
  // exactly when shown_text leaves it unchanged, so a name that would be escaped in a message is
  // never accepted as a file.
  for (const auto& c : cases) {
    EXPECT_EQ(shown_text(c.text), c.shown) << c.text;
    EXPECT_EQ(is_shown_as_is(c.text), c.shown == c.text) << c.shown;
    EXPECT_EQ(is_plain_file_name(c.text), c.shown == c.text) << c.shown;
  }
}

TEST(UpdateInstall, DownloadLimit) {
  // 1 << 30 is 1073741824 bytes, one GiB.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 30;
  EXPECT_EQ(kMaxInstallerBytes, kCap);
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, kCap}, {0, 0},           {62, 62},
      {kCap, kCap},         {kCap + 1, kCap}, {std::uint64_t{1} << 63, kCap},
  };
  // The announced size is used when it is at most kCap and kCap otherwise, as when nothing is
  // announced; an announced 0 stays 0, and 2^63 is cut down to kCap.
  for (const auto& [announced, limit] : cases)
    EXPECT_EQ(download_limit(announced), limit) << announced.value_or(0);
}

TEST(UpdateInstall, ProgressPercent) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    int percent;
  };
  const Case cases[] =
      {
          {250, 1000, 25},        {999, 1000, 99}, {1000, 1000, 100},
          {2000, 1000, 100},      {5, 0, 100},     {0, 0, 0},
          {123, std::nullopt, 0}, {kMax, 1, 100},  // the product saturates instead of wrapping
      };
  // The percentage is downloaded * 100 / total rounded down and capped at 100, so 999 of 1000
  // gives 99; an unknown total gives 0, a zero total gives 100 once anything arrived and 0 before,
  // and kMax of 1 still gives 100.
  for (const auto& c : cases)
    EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded;
  // The expected text fixes the key order and writes an absent count as JSON null rather than
  // leaving its key out.
  EXPECT_EQ(update_progress("installing", 100, std::nullopt, std::nullopt).dump(),
            R"({"phase":"installing","percent":100,"downloaded":null,"total":null})");
}

namespace {

using vellora::test::TempDir;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

// victim holds data that must survive: f starts as a folder with a subfolder holding a link to
// victim and an old file, g starts as a symlink to victim, and fresh does not exist.
TEST(UpdateInstall, DownloadFolderIsFreshAndPrivate) {
  TempDir tmp;
  // What stood at the folder's path goes, links are not followed.
  const fs::path victim = tmp.path() / "victim";
  fs::create_directories(victim / "inner");
  write_file(victim / "keep.txt", "mine");
  fs::create_directories(tmp.path() / "f" / "d");
  fs::create_directory_symlink(victim, tmp.path() / "f" / "d" / "link");
  write_file(tmp.path() / "f" / "old.AppImage", "old");
  fs::create_symlink(victim, tmp.path() / "g");

  // From each start, create must leave a real, empty folder with mode 0700 in place of whatever
  // stood there, without following links into victim, which the checks after the loop confirm.
  for (const char* name : {"f", "g", "fresh"}) {
    auto folder = DownloadFolder::create(tmp.path(), name);
    ASSERT_TRUE(folder.ok()) << name << ": " << folder.error();
    const fs::path p = tmp.path() / name;
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_TRUE(fs::is_empty(p)) << name;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);

    // create_file refuses a name that already exists, and both create_file and open_file refuse a
    // name that is a symlink, even one to an ordinary file.
    auto file = folder->create_file("App.AppImage");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_FALSE(folder->create_file("App.AppImage").ok());  // exclusively
    fs::create_symlink(victim / "keep.txt", p / "link.AppImage");
    EXPECT_FALSE(folder->create_file("link.AppImage").ok());  // never through a link
    EXPECT_FALSE(folder->open_file("link.AppImage").ok());
    EXPECT_TRUE(folder->open_file("App.AppImage").ok());
    // symlink_status looks at the path itself, so not even a dangling link may be left after
    // remove.
    folder->remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << name;
  }
  // Missing parent folders are made as needed.
  EXPECT_TRUE(DownloadFolder::create(tmp.path() / "missing" / "parents", "x").ok());
  // Neither the link under f/d nor g led create or remove into victim: its subfolder and its
  // file's text are intact.
  EXPECT_TRUE(fs::exists(victim / "inner"));
  std::ifstream kept(victim / "keep.txt");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "mine");
}

// Two fresh Ed25519 key pairs let the check tell the release key from another; public_b64 and sign
// turn the raw 32-byte key and 64-byte signature into standard Base64.
TEST(UpdateInstall, Signatures) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(key && other);
  auto public_b64 = [](EVP_PKEY* k) {
    std::vector<std::uint8_t> raw(32);
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(k, raw.data(), &n);
    return vellora::opcua::base64_encode(raw);
  };
  auto sign = [](EVP_PKEY* k, const std::string& data) {
    std::vector<std::uint8_t> sig(64);
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    return vellora::opcua::base64_encode(sig);
  };
  const std::string key_b64 = public_b64(key);
  // The key must be standard Base64 of exactly 32 bytes: AAAA decodes to 3 bytes, and 43 of the 44
  // characters a 32-byte key takes leave the Base64 incomplete.
  EXPECT_TRUE(check_signing_key(key_b64).ok());
  EXPECT_FALSE(check_signing_key("AAAA").ok());
  EXPECT_FALSE(check_signing_key(key_b64.substr(0, 43)).ok());

  // The manifest as README.md's signing steps write it, and its ".sig" text.
  const std::string data = "#!/bin/sh\nexit 0\n";
  const std::string data_sha256 =
      "306c6ca7407560340797866e077e053627ad409277d1b9da58106fce4cf717cb";
  // manifest builds the four lines that are signed, a header and then version, file and sha256,
  // each ending in a newline; sig_text appends a signature line over exactly those bytes.
  const auto manifest = [](std::string version, std::string file, std::string sha256,
                           std::string header = "vellora-release") {
    return header + "\nversion " + version + "\nfile " + file + "\nsha256 " + sha256 + "\n";
  };
  const std::string good = manifest("0.3.0", "App.AppImage", data_sha256);
  const auto sig_text = [&](EVP_PKEY* k, const std::string& m) {
    return m + "signature " + sign(k, m) + "\n";
  };
  const std::string good_sig = sig_text(key, good);
  std::string tampered = good_sig;
  // Changing the version after signing keeps the layout valid, so only the signature check can
  // catch it.
  tampered.replace(tampered.find("0.3.0"), 5, "9.9.9");
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: it holds
  };
  // A missing final newline and white space after the signature line are tolerated, but the
  // signature must cover the manifest with its last newline, and signed text that breaks the
  // strict layout, such as a fifth line, another header or CRLF ends, is still refused.
  const Case cases[] = {
      {"good", good_sig, nullptr},
      {"good, without a final newline", good + "signature " + sign(key, good), nullptr},
      {"good, with white space after the signature", good_sig + " \r\n\n", nullptr},
      {"other key", sig_text(other, good),
       "the release manifest is not signed by the release signing key"},
      {"the version changed after signing", tampered,
       "the release manifest is not signed by the release signing key"},
      {"a signature of the manifest without its last newline",
       good + "signature " + sign(key, good.substr(0, good.size() - 1)) + "\n",
       "the release manifest is not signed by the release signing key"},
      {"a bare signature", sign(key, data) + "\n",
       "the signature file is not a signed release manifest"},
      {"no signature line", good, "the signature file is not a signed release manifest"},
      {"a fifth line before the signature",
       good + "note x\nsignature " + sign(key, good + "note x\n") + "\n",
       "the signature file is not a signed release manifest"},
      {"not Base64", good + "signature not a signature\n",
       "the signature is not standard Base64 of 64 bytes"},
      {"too short", good + "signature AAAA\n", "the signature is not standard Base64 of 64 bytes"},
      // Signed, yet not a manifest: every line is read strictly.
      {"another header", sig_text(key, manifest("0.3.0", "A", data_sha256, "other-release")),
       "the signature file is not a signed release manifest"},
      {"lines out of order",
       sig_text(key, "vellora-release\nfile A\nversion 0.3.0\nsha256 " + data_sha256 + "\n"),
       "the signature file is not a signed release manifest"},
      {"Windows line ends",
       sig_text(key, "vellora-release\r\nversion 0.3.0\r\nfile A\r\nsha256 " + data_sha256 + "\n"),
       "the signature file is not a signed release manifest"},
      {"an upper-case digest",
       sig_text(key, manifest("0.3.0", "A",
                              "306C6CA7407560340797866E077E053627AD409277D1B9DA58106FCE4CF717CB")),
       "the release manifest's sha256 is not 64 lower-case hexadecimal digits"},
      {"a short digest", sig_text(key, manifest("0.3.0", "A", data_sha256.substr(2))),
       "the release manifest's sha256 is not 64 lower-case hexadecimal digits"},
  };
  // On success the digest is decoded from its 64 hex digits into 32 bytes, so byte 0 and byte 31
  // come from the first and last hex pairs of data_sha256.
  for (const auto& c : cases) {
    auto r = verify_release_manifest(c.text, key_b64);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->version, "0.3.0") << c.what;
      EXPECT_EQ(r->file, "App.AppImage") << c.what;
      EXPECT_EQ(r->sha256[0], 0x30) << c.what;
      EXPECT_EQ(r->sha256[31], 0xcb) << c.what;
    }
  }
  // The signing key is checked as well during verification and fails with its own message.
  EXPECT_EQ(verify_release_manifest(good_sig, "AAAA").error(),
            "the release signing key is not standard Base64 of 32 bytes");

  // The downloaded file against the signed digest.
  TempDir tmp;
  write_file(tmp.path() / "file", data);
  write_file(tmp.path() / "empty", "");
  // digest_of computes SHA-256 directly with EVP_Digest, so the expected digests do not come from
  // the code under test.
  const auto digest_of = [](const std::string& bytes) {
    Sha256 d{};
    EVP_Digest(bytes.data(), bytes.size(), d.data(), nullptr, EVP_sha256(), nullptr);
    return d;
  };
  Sha256 one_bit_off = digest_of(data);
  one_bit_off[31] ^= 1;
  const struct {
    const char* file;
    Sha256 digest;
    bool holds;
  } files[] = {
      {"file", digest_of(data), true},        {"empty", digest_of(""), true},
      {"file", digest_of(data + " "), false}, {"file", one_bit_off, false},
      {"empty", digest_of(data), false},
  };
  // check_file_digest reads through the open descriptor; one extra byte, a flipped last bit or
  // another file's digest all fail with the same message, while the empty file matches the digest
  // of no bytes.
  for (const auto& f : files) {
    const int fd = ::open((tmp.path() / f.file).c_str(), O_RDONLY);
    auto r = check_file_digest(fd, f.digest);
    ::close(fd);
    if (f.holds) {
      EXPECT_TRUE(r.ok()) << f.file << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << f.file;
      EXPECT_EQ(r.error(), "the signature does not match the download") << f.file;
    }
  }
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
}

// The program started is the file open as the descriptor, even when its path names another file
// by then; scripts and binaries alike.
TEST(UpdateInstall, StartsTheOpenFileNotItsPath) {
  TempDir tmp;
  const auto copy_of = [](const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  struct Case {
    const char* what;
    std::string opened;    // the file checked and started
    std::string replaced;  // what stands at its path when it is started
    int status;
  };
  const Case cases[] = {
      {"a binary", copy_of("/bin/true"), copy_of("/bin/false"), 0},
      {"a script", "#!/bin/sh\nexit 3\n", "#!/bin/sh\nexit 4\n", 3},
  };
  for (const auto& c : cases) {
    const fs::path program = tmp.path() / "App.AppImage";
    const fs::path other = tmp.path() / "other";
    // Both files get owner read, write and execute so either one could run; the exit status tells
    // which one did.
    for (const auto& [path, bytes] : {std::pair{program, c.opened}, std::pair{other, c.replaced}}) {
      std::ofstream(path, std::ios::binary) << bytes;
      fs::permissions(path, fs::perms::owner_all);
    }
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The rename puts the other program at the same path after the descriptor is open, so statuses
    // 0 and 3 show the opened file ran, whereas 1 or 4 would come from the file at the path.
    fs::rename(other, program);
    auto pid = start_program(fd, program.string());
    ::close(fd);
    ASSERT_TRUE(pid.ok()) << c.what << ": " << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid) << c.what;
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
  }
  // A file that is no program: the system's text.
  const fs::path deb = tmp.path() / "app.deb";
  // An ar archive header is no format the system can run, so start_program passes on the text for
  // ENOEXEC.
  std::ofstream(deb, std::ios::binary) << "!<arch>\ndebian-binary   ";
  fs::permissions(deb, fs::perms::owner_all);
  const int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = start_program(fd, deb.string());
  ::close(fd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Exec format error");
}
