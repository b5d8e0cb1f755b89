// The self-update's pure parts: version comparison, the release answer's reader, the installer
// choice, file names, progress arithmetic, the private download folder and signature checks.
#include <fcntl.h>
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
#include "commands/update/signature.h"
#include "opcua/node_id_text.h"
#include "temp_dir.h"

using namespace vellora::commands::update;
namespace fs = std::filesystem;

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
      {"0.2", "0.2.0", false},  // filled up with zeros
      {"0.2.0", "0.2", false},
      {"0.2.1", "0.2", true},
      {"1.2.0", "1.2.0-beta", true},  // a release beats its pre-release
      {"1.2.0-rc1", "1.2.0", false},
      {"1.2.0-rc2", "1.2.0-rc1", false},  // pre-release parts are never compared
      {"1.3.0-rc1", "1.2.0", true},
      {"1.2.0-", "1.2.0", false},  // a final "-" is no pre-release mark
      {"1.2.x", "1.2.0", false},   // x counts as 0
      {"1. 3", "1.2", true},       // parts are trimmed
      {"+1.0", "0.9", true},
      {"18446744073709551616", "1", false},  // overflow counts as 0
      {"", "0", false},
      {"1", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateVersion, PartsAndTags) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(parse_version("1.2.x"), (V{1, 2, 0}));
  EXPECT_EQ(parse_version(""), (V{0}));
  EXPECT_EQ(parse_version("+7.+.-1.18446744073709551615"),
            (V{7, 0, 0, std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(parse_version(" 3 .\t4"), (V{3, 4}));

  const std::pair<const char*, const char*> tags[] = {
      {"v0.2.0", "0.2.0"}, {"vv1.2", "1.2"}, {"V1.2", "V1.2"}, {"1.2", "1.2"}, {"v", ""}};
  for (const auto& [tag, version] : tags) EXPECT_EQ(version_of_tag(tag), version) << tag;
}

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

  auto bare = parse_release(R"({"tag_name": "1"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->assets.empty());
}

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
  auto html = parse_release("<html><body>maintenance</body></html>");
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(html.error().starts_with("parse error at line 1, column 1")) << html.error();
}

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

  for (std::string_view bad : {"", ".", "..", "../x.AppImage", "/x.AppImage", "a/b.deb"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  EXPECT_FALSE(is_plain_file_name(std::string_view("x\0.deb", 6)));
  // Control characters: a name is shown and run, it must not steer a terminal or a log.
  for (std::string_view bad : {"a\n.AppImage", "\x1b[2J.AppImage", "a\x7f.deb", "a\t.deb",
                               "\x01.AppImage", "a.AppImage\r", "\x1f.deb"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  for (std::string_view good :
       {"App.AppImage", "...AppImage", ".appimage", "a b.deb", "V\xc3\xa9llora (x86_64).AppImage"})
    EXPECT_TRUE(is_plain_file_name(good)) << good;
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
  for (const auto& c : cases)
    EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded;
  EXPECT_EQ(update_progress("installing", 100, std::nullopt, std::nullopt).dump(),
            R"({"phase":"installing","percent":100,"downloaded":null,"total":null})");
}

namespace {

using vellora::test::TempDir;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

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

  for (const char* name : {"f", "g", "fresh"}) {
    auto folder = DownloadFolder::create(tmp.path(), name);
    ASSERT_TRUE(folder.ok()) << name << ": " << folder.error();
    const fs::path p = tmp.path() / name;
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_TRUE(fs::is_empty(p)) << name;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);

    auto file = folder->create_file("App.AppImage");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_FALSE(folder->create_file("App.AppImage").ok());  // exclusively
    fs::create_symlink(victim / "keep.txt", p / "link.AppImage");
    EXPECT_FALSE(folder->create_file("link.AppImage").ok());  // never through a link
    EXPECT_FALSE(folder->open_file("link.AppImage").ok());
    EXPECT_TRUE(folder->open_file("App.AppImage").ok());
    folder->remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << name;
  }
  EXPECT_TRUE(DownloadFolder::create(tmp.path() / "missing" / "parents", "x").ok());
  EXPECT_TRUE(fs::exists(victim / "inner"));
  std::ifstream kept(victim / "keep.txt");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "mine");
}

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
  EXPECT_TRUE(check_signing_key(key_b64).ok());
  EXPECT_FALSE(check_signing_key("AAAA").ok());
  EXPECT_FALSE(check_signing_key(key_b64.substr(0, 43)).ok());

  TempDir tmp;
  const std::string data = "#!/bin/sh\nexit 0\n";
  write_file(tmp.path() / "file", data);
  write_file(tmp.path() / "empty", "");
  struct Case {
    const char* what;
    const char* file;
    std::string signature;
    const char* error;  // nullptr: it holds
  };
  const Case cases[] = {
      {"good", "file", sign(key, data), nullptr},
      {"good, with a final newline", "file", sign(key, data) + "\n", nullptr},
      {"empty file", "empty", sign(key, ""), nullptr},
      {"other key", "file", sign(other, data), "the signature does not match the download"},
      {"other bytes", "file", sign(key, data + " "), "the signature does not match the download"},
      {"not Base64", "file", "not a signature", "the signature is not standard Base64 of 64 bytes"},
      {"too short", "file", "AAAA", "the signature is not standard Base64 of 64 bytes"},
  };
  for (const auto& c : cases) {
    const int fd = ::open((tmp.path() / c.file).c_str(), O_RDONLY);
    auto r = verify_file_signature(fd, c.signature, key_b64);
    ::close(fd);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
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
    for (const auto& [path, bytes] : {std::pair{program, c.opened}, std::pair{other, c.replaced}}) {
      std::ofstream(path, std::ios::binary) << bytes;
      fs::permissions(path, fs::perms::owner_all);
    }
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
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
  std::ofstream(deb, std::ios::binary) << "!<arch>\ndebian-binary   ";
  fs::permissions(deb, fs::perms::owner_all);
  const int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = start_program(fd, deb.string());
  ::close(fd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Exec format error");
}
