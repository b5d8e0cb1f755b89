// check_for_updates and install_update through vellora-driver against the tests' own HTTPS release
// server on 127.0.0.1 (release_server.py, started by the ctest fixture "release_server").
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "driver_session.h"
#include "opcua/node_id_text.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellora::test::DataTree;
using vellora::test::DriverSession;
using Json = nlohmann::ordered_json;

namespace {

// Path of the release feed inside each release folder. Release::feed writes the body there, so on
// the server it sits at base() + "/" + this path.
constexpr const char* kFeed = "api/v1/repos/Ombrix/Vellora/releases/latest";

// Folder shared with the release server: the port file, ca.pem and the root whose subfolders are
// releases are all read from here.
fs::path server_state() { return VELLORA_RELEASE_STATE; }

// The port file is reread on every call rather than cached, and yields 0 when the file is missing
// or holds no number.
int server_port() {
  std::ifstream f(server_state() / "release.port");
  int port = 0;
  f >> port;
  return port;
}

// Reads the whole file as bytes; a missing or unreadable file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A port on which nothing listens (taken from the system, then given back).
int closed_port() {
  // Binding to port 0 on loopback lets the system pick a free port. getsockname then reads which
  // one, and closing the socket frees it, so a connection there is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // sin_port is in network byte order, so ntohs gives the number to put in a URL.
  return ntohs(a.sin_port);
}

// A plain-http listener on 127.0.0.1 that no request may reach. It never accepts, so a connection
// made to it waits in its queue: once a command has answered, an empty queue shows none was made.
class Listener {
 public:
  // Port 0 again asks the system for a free loopback port; the backlog of 16 leaves room for
  // connections that wait unaccepted.
  Listener() {
    // Non-blocking so reached() can poll accept without waiting; close-on-exec keeps the
    // descriptor from being inherited across exec by processes the tests start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A failure of any of the three calls marks the test failed with errno's text; getsockname
    // fills in the port the system chose.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket drops any connections still waiting in its queue.
  ~Listener() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // With the socket non-blocking, accept4 fails at once on an empty queue, so false means nothing
  // connected; each true takes one queued connection off.
  bool reached() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One release on the server: a folder of its own below the server's root.
class Release {
 public:
  // tmp_ is declared before dir_, so the temporary folder under the server's root exists before
  // dir_ copies its path.
  Release() : tmp_("r", server_state() / "root"), dir_(tmp_.path()) {}
  // The URL is the server's address plus this folder's name, so each Release is a server path of
  // its own and cases do not see each other's files.
  std::string base() const {
    return "https://127.0.0.1:" + std::to_string(server_port()) + "/" + dir_.filename().string();
  }
  // Assets are addressed under "files/", where file() stores them.
  std::string url(const std::string& file) const { return base() + "/files/" + file; }
  // A file of the release and how the server answers it (see release_server.py).
  void put(const std::string& rel, const std::string& bytes, const Json& meta = nullptr) const {
    // Creates intermediate folders, needed for kFeed's nested path and for names containing
    // slashes.
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
    // A null meta writes no sidecar. Otherwise the JSON goes beside the file as "<rel>.meta" to
    // shape the server's answer, with keys such as status, location, length, chunk, pause_ms, pad
    // or stall in this file's cases.
    if (!meta.is_null()) std::ofstream(dir_ / (rel + ".meta")) << meta.dump();
  }
  void file(const std::string& name, const std::string& bytes, const Json& meta = nullptr) const {
    put("files/" + name, bytes, meta);
  }
  void feed(const std::string& body, const Json& meta = nullptr) const { put(kFeed, body, meta); }
  fs::path files() const { return dir_ / "files"; }
  // Writes only the sidecar and no feed body, for cases where the server is told to redirect or
  // stall instead of serving a file.
  void feed_meta(const Json& meta) const {
    fs::create_directories((dir_ / kFeed).parent_path());
    std::ofstream(dir_ / (std::string(kFeed) + ".meta")) << meta.dump();
  }
  // Without size the asset has no "size" member, which check_for_updates reports as null, as the
  // first UpdateCheck answer shows.
  Json asset(const std::string& name, std::optional<std::uint64_t> size = std::nullopt) const {
    Json a = {{"name", name}, {"browser_download_url", url(name)}};
    if (size) a["size"] = *size;
    return a;
  }
  // Wraps tag and assets into the feed body; for example, release("v0.3.0", a) serves
  // {"tag_name":"v0.3.0","assets":a}.
  void release(const std::string& tag, const Json& assets) const {
    feed(Json{{"tag_name", tag}, {"assets", assets}}.dump());
  }

 private:
  vellora::test::TempDir tmp_;
  fs::path dir_;
};

// Each instance holds a fresh Ed25519 key pair, so two Signers give two keys whose signatures the
// driver must tell apart.
class Signer {
 public:
  // EVP_PKEY_Q_keygen makes a new key, and the unique_ptr frees it with EVP_PKEY_free.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string public_key() const {
    // An Ed25519 public key is 32 raw bytes; its Base64 text is what release_env passes as
    // VELLORA_RELEASE_PUBKEY.
    std::vector<std::uint8_t> raw(32);
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &n);
    return vellora::opcua::base64_encode(raw);
  }
  std::string sign(const std::string& data) const {
    // Ed25519 signatures are 64 bytes. With no digest given to EVP_DigestSignInit, the whole
    // message is signed in one EVP_DigestSign call, since Ed25519 hashes the message itself.
    std::vector<std::uint8_t> sig(64);
    std::size_t n = sig.size();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return vellora::opcua::base64_encode(sig);
  }
  // The ".sig" asset of an installer: its manifest and the manifest's signature, as README.md's
  // signing steps make them.
  std::string signed_manifest(const std::string& version, const std::string& file,
                              const std::string& bytes) const {
    // SHA-256 gives 32 bytes, written with {:02x} as 64 lowercase hex digits, two per byte.
    std::uint8_t digest[32];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string hex;
    for (const auto b : digest) hex += fmt::format("{:02x}", b);
    // The manifest binds version, file name and content hash. The signature covers exactly these
    // four lines and is appended as a fifth, so changing any of them breaks verification.
    const std::string manifest =
        "vellora-release\nversion " + version + "\nfile " + file + "\nsha256 " + hex + "\n";
    return manifest + "signature " + sign(manifest) + "\n";
  }
  // Signs the installer `name` of the release with the openssl command, following README.md's
  // steps word for word.
  void publish_with_openssl(const Release& r, const std::string& name, const std::string& bytes,
                            const std::string& version) const {
    // The installer goes on the server first, so the shell steps hash and sign the very file that
    // is served.
    r.file(name, bytes);
    // The private key is written as PEM into the release's files folder, where the script reads it
    // as key.pem.
    std::unique_ptr<BIO, void (*)(BIO*)> pem(BIO_new_file((r.files() / "key.pem").c_str(), "w"),
                                             &BIO_free_all);
    ASSERT_TRUE(pem && PEM_write_bio_PrivateKey(pem.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr));
    // Resetting frees the BIO, flushing and closing key.pem before the shell reads it.
    pem.reset();
    // The script builds the same four manifest lines as signed_manifest. sha256sum's output is cut
    // to its 64 hex digits, pkeyutl -rawin signs the manifest bytes themselves, base64 -w0 keeps
    // the signature on one line, and set -e makes any failing step return non-zero.
    const std::string steps =
        "set -e\ncd '" + r.files().string() + "'\nv=" + version + " f=" + name + R"sh(
printf 'vellora-release\nversion %s\nfile %s\nsha256 %s\n' "$v" "$f" \
    "$(sha256sum < "$f" | cut -c1-64)" > manifest
openssl pkeyutl -sign -rawin -inkey key.pem -in manifest -out manifest.bin
{ cat manifest; printf 'signature %s\n' "$(base64 -w0 manifest.bin)"; } > "$f.sig"
)sh";
    // A non-zero exit status fails the test and prints the script.
    ASSERT_EQ(std::system(steps.c_str()), 0) << steps;
  }
  // Puts the installer and its signature, for release `version`, on the release.
  void publish(const Release& r, const std::string& name, const std::string& bytes,
               const Json& meta = nullptr, const std::string& version = "0.3.0") const {
    // Only the installer gets meta; the .sig is served plainly. The version defaults to "0.3.0",
    // matching the v0.3.0 tag most cases list.
    r.file(name, bytes, meta);
    r.file(name + ".sig", signed_manifest(version, name, bytes));
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// Builds a driver's environment from the base URL, the test CA unless trusted is false, and the
// public key only when one is given, so an empty key leaves that variable unset.
std::vector<std::string> release_env(const std::string& base_url, const std::string& key = "",
                                     bool trusted = true) {
  std::vector<std::string> env = {"VELLORA_RELEASE_URL=" + base_url};
  // Without this CA the server's certificate fails verification, which the "certificate that is
  // not trusted" case relies on.
  if (trusted) env.push_back("VELLORA_RELEASE_CA=" + (server_state() / "ca.pem").string());
  if (!key.empty()) env.push_back("VELLORA_RELEASE_PUBKEY=" + key);
  return env;
}

// A driver with its own data tree (also its TMPDIR).
struct Driver {
  // Declared before session, so the tree is built before the session that is constructed from it.
  DataTree tree;
  DriverSession session;
  explicit Driver(const std::vector<std::string>& env) : session(tree, env) {}
  fs::path download_folder() const {
    // The download folder sits in the data tree and is named after the driver's process id.
    return tree.root() / ("vellora-update-" + std::to_string(session.pid()));
  }
  // Collects the payloads of the "update-progress" events received so far, in arrival order.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : session.events())
      if (e["event"] == "update-progress") out.push_back(e["payload"]);
    return out;
  }
  // Keeps only each progress event's phase, for example {"downloading", "downloading"}.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["phase"]);
    return out;
  }
};

// Builds an expected progress payload; downloaded and total are Json so a case can pass a number
// or nullptr.
Json progress(const char* phase, int percent, Json downloaded, Json total) {
  return Json{{"phase", phase}, {"percent", percent}, {"downloaded", downloaded}, {"total", total}};
}

// A shell script used as installer bytes. If started, it would write its path and octal mode to
// $HOME/installer-ran, which the refusal checks look for.
const std::string kInstallerScript =
    "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$(stat -c %a \"$0\")\" > \"$HOME/installer-ran\"\n";

}  // namespace

// Runs one driver per case, one after the other (each has its own release server address), sends
// `cmd` to each and collects their answers in case order.
template <class Case>
std::vector<std::unique_ptr<Driver>> run_each(const std::vector<Case>& cases, const char* cmd,
                                              std::vector<Json>& answers) {
  // Each case gets a fresh Release, hence its own folder and base URL, prepared before its driver
  // starts.
  std::vector<std::unique_ptr<Driver>> drivers;
  for (const auto& c : cases) {
    const Release r;
    // A null prepare leaves the release folder empty, which the "no release (404)" case relies on.
    if (c.prepare) c.prepare(r);
    // Drivers are kept and returned so their events, data tree and download folder can be checked
    // after all calls.
    drivers.push_back(std::make_unique<Driver>(c.env(r)));
    // Cases run strictly one after another: each call waits up to 60 seconds for its answer before
    // the next driver starts.
    answers.push_back(drivers.back()->session.call(cmd, Json::object(), 60s));
  }
  return drivers;
}

using Prepare = std::function<void(const Release&)>;
using Env = std::function<std::vector<std::string>(const Release&)>;

std::string plain_http(std::string url) { return url.replace(0, 5, "http"); }

// Each case runs check_for_updates in its own driver and expects a status and the start of an
// error. The full answers of three cases are then compared byte for byte.
TEST(UpdateCheck, Outcomes) {
  const Env trusted = [](const Release& r) { return release_env(r.base()); };
  // Shared by the redirect case and the final check: no case may open a connection to it.
  const Listener plain;
  // Makes a prepare step that serves body as the feed, with optional meta for the server.
  const auto feed = [](std::string body, Json meta = nullptr) -> Prepare {
    return [=](const Release& r) { r.feed(body, meta); };
  };
  struct Case {
    const char* what;
    Prepare prepare;
    const char* status;
    std::string error_start;  // "" for no error
    Env env;
  };
  // The feed body used in the 16 MiB cases is 22 bytes, so a pad of 16 MiB minus 22 makes exactly
  // 16 MiB, and minus 21 makes one byte more.
  const std::vector<Case> cases = {
      {"an update with notes and assets",
       feed(R"({"id": 12, "tag_name": "v0.3.0", "body": "Faster browsing",
          "html_url": "https://h/r/3", "published_at": "2026-05-01T10:00:00Z", "assets": [
          {"name": "Vellora.AppImage", "browser_download_url": "https://h/a", "size": 1024},
          {"name": "Vellora.AppImage.sig", "browser_download_url": "https://h/s"}]})"),
       "update-available", "", trusted},
      {"the same version", feed(R"({"tag_name": "vv0.2.0"})"), "up-to-date", "", trusted},
      // A tag that names no version is refused, whatever it would have sorted as.
      {"a tag of two numbers", feed(R"({"tag_name": "0.2", "assets": []})"), "offline",
       "the latest release's tag names no version: '0.2' is not a version (three numbers such as "
       "1.4.0, optionally followed by a pre-release such as -rc.1)",
       trusted},
      {"a tag of six numbers", feed(R"({"tag_name": "v0.2.0.0.0.1"})"), "offline",
       "the latest release's tag names no version: '0.2.0.0.0.1' is not a version", trusted},
      {"a tag with a control character", feed(R"({"tag_name": "v0.3.0-\u001b[2J"})"), "offline",
       "the latest release's tag names no version: '0.3.0-\\x1b[2J' is not a version", trusted},
      {"a pre-release of the next version", feed(R"({"tag_name": "v0.2.1-rc.1"})"),
       "update-available", "", trusted},
      {"a pre-release of this version", feed(R"({"tag_name": "v0.2.0-rc.1"})"), "up-to-date", "",
       trusted},
      // The answer is read up to 16 MiB: a release padded to exactly that is read, one byte more
      // is refused.
      {"a feed of 16 MiB", feed(R"({"tag_name": "v0.3.0"})", {{"pad", (16 << 20) - 22}}),
       "update-available", "", trusted},
      {"a feed larger than 16 MiB", feed(R"({"tag_name": "v0.3.0"})", {{"pad", (16 << 20) - 21}}),
       "offline", "unexpected response (200 OK): the answer is larger than 16 MiB", trusted},
      {"no release (404)", nullptr, "no-releases", "", trusted},
      {"an error status with a release in its body",
       feed(R"({"tag_name": "v0.10.0"})", {{"status", 500}}), "update-available", "", trusted},
      {"an HTML page", feed("<html><body>maintenance</body></html>"), "offline",
       "unexpected response (200 OK): error decoding response body: parse error at line 1",
       trusted},
      {"null", feed("null"), "offline",
       "unexpected response (200 OK): error decoding response body: invalid type: null, expected "
       "struct GiteaRelease",
       trusted},
      {"no tag", feed(R"({"name": "0.3"})"), "offline",
       "unexpected response (200 OK): error decoding response body: missing field `tag_name`",
       trusted},
      {"a status without a phrase", feed("busy", {{"status", 299}}), "offline",
       "unexpected response (299 <unknown status code>): error decoding response body", trusted},
      {"a redirect to https",
       [](const Release& r) {
         // The feed answers with a redirect to the same release's "moved" file over https, whose
         // tag v1.0.0 must be the one reported.
         r.feed_meta({{"location", r.url("moved")}});
         r.file("moved", R"({"tag_name": "v1.0.0"})");
       },
       "update-available", "", trusted},
      {"a redirect to plain http",
       [&](const Release& r) {
         // The redirect leads to the plain-http Listener. The check must fail, and the reached()
         // check after all cases shows no connection was opened.
         r.feed_meta({{"location", plain.url("moved")}});
       },
       "offline", "could not reach the update server: ", trusted},
      {"a plain-http release server", nullptr, "offline",
       "could not reach the update server: only https addresses are allowed: http://127.0.0.1:",
       [](const Release& r) { return release_env(plain_http(r.base())); }},
      {"a certificate that is not trusted", feed(R"({"tag_name": "v1.0.0"})"), "offline",
       "could not reach the update server: SSL certificate problem",
       [](const Release& r) { return release_env(r.base(), "", false); }},
      {"a certificate for another name", feed(R"({"tag_name": "v1.0.0"})"), "offline",
       "could not reach the update server: SSL: no alternative certificate subject name matches",
       [](const Release& r) {
         std::string by_name = r.base();
         return release_env(by_name.replace(8, 9, "localhost"));
       }},
      {"nothing listening", nullptr, "offline", "could not reach the update server: ",
       [](const Release&) {
         // closed_port returns a port freed a moment earlier, so the connection is refused.
         return release_env("https://127.0.0.1:" + std::to_string(closed_port()) + "/x");
       }},
      {"a server that never answers (the 10 s limit)",
       [](const Release& r) {
         // stall tells the server not to answer the feed, so the driver's request runs into its
         // time limit.
         r.feed_meta({{"stall", true}});
       },
       "offline", "could not reach the update server: Operation timed out after ", trusted},
      {"a build without a release server", nullptr, "offline",
       "could not reach the update server: this build names no release server",
       [](const Release&) { return release_env(""); }},
  };

  // answers[i] holds the reply to cases[i].
  std::vector<Json> answers;
  const auto drivers = run_each(cases, "check_for_updates", answers);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A check answers with "ok" even when offline; the outcome lives in its status and error
    // members.
    ASSERT_TRUE(answers[i].contains("ok")) << c.what << ": " << answers[i].dump();
    const Json& info = answers[i]["ok"];
    EXPECT_EQ(info["status"], c.status) << c.what << ": " << info.dump();
    // An empty error_start means the error member must be null.
    if (c.error_start.empty()) {
      EXPECT_TRUE(info["error"].is_null()) << c.what << ": " << info.dump();
    } else {
      ASSERT_TRUE(info["error"].is_string()) << c.what;
      EXPECT_TRUE(info["error"].get<std::string>().starts_with(c.error_start))
          << c.what << ": " << info["error"];
    }
    // An offline answer carries no release data: no latest version, no assets, and has_update
    // false.
    if (std::string(c.status) == "offline") {
      EXPECT_TRUE(info["latest_version"].is_null() && info["assets"].empty()) << c.what;
      EXPECT_FALSE(info["has_update"].get<bool>()) << c.what;
    }
  }
  // Checked once all drivers have answered: a queued connection would mean the https-to-http
  // redirect was followed.
  EXPECT_FALSE(plain.reached()) << "a redirect was followed to plain http";
  // The whole answers of the main outcomes, members in their order.
  EXPECT_EQ(answers[0]["ok"].dump(),
            R"({"current_version":"0.2.0","latest_version":"0.3.0","has_update":true,)"
            R"("status":"update-available","notes":"Faster browsing",)"
            R"("published_at":"2026-05-01T10:00:00Z","release_url":"https://h/r/3",)"
            R"("assets":[{"name":"Vellora.AppImage","url":"https://h/a","size":1024},)"
            R"({"name":"Vellora.AppImage.sig","url":"https://h/s","size":null}],"error":null})");
  // The tag "vv0.2.0" is reported as latest version 0.2.0, equal to the current version, with the
  // optional members null.
  EXPECT_EQ(answers[1]["ok"].dump(),
            R"({"current_version":"0.2.0","latest_version":"0.2.0","has_update":false,)"
            R"("status":"up-to-date","notes":null,"published_at":null,"release_url":null,)"
            R"("assets":[],"error":null})");
  // Found by its description rather than a fixed index, so adding cases before it keeps the lookup
  // right.
  const auto no_release = std::ranges::find_if(
      cases, [](const Case& c) { return std::string_view(c.what) == "no release (404)"; });
  // A 404 reports no latest version and no error.
  EXPECT_EQ(answers[no_release - cases.begin()]["ok"].dump(),
            R"({"current_version":"0.2.0","latest_version":null,"has_update":false,)"
            R"("status":"no-releases","notes":null,"published_at":null,"release_url":null,)"
            R"("assets":[],"error":null})");
}

// Every refusal and failure of an install: nothing is started, and no download folder is left.
TEST(UpdateInstall, Refusals) {
  // The signer's public key goes to the drivers; the stranger signs manifests that must fail
  // verification.
  const Signer signer;
  const Signer stranger;
  // Shared by the two plain-http installer cases and checked once at the end.
  const Listener plain;
  const std::string script = kInstallerScript;
  using Phases = std::vector<std::string>;
  // none means refused before any download. first means one downloading event, then the installer
  // download failed. downloaded means the start and end events, after which the refusal came.
  const Phases none, first = {"downloading"}, downloaded = {"downloading", "downloading"};
  // Base URL, test CA and the signer's key, so only the release contents differ between these
  // cases.
  const Env signed_by = [&](const Release& r) {
    return release_env(r.base(), signer.public_key());
  };
  // The release `tag` lists the installer `name` (announcing `size`) and its signature.
  const auto listed = [](std::string name, std::string tag = "v0.3.0",
                         std::optional<std::uint64_t> size = std::nullopt) -> Prepare {
    // Lists the installer and its ".sig"; whether the files exist on the server is up to the
    // caller.
    return [=](const Release& r) {
      r.release(tag, Json::array({r.asset(name, size), r.asset(name + ".sig")}));
    };
  };
  const auto listed_and = [&](std::string name,
                              std::function<void(const Release&)> more) -> Prepare {
    // Lists the installer and its ".sig", then runs more to put files on the server.
    return [=](const Release& r) {
      listed(name)(r);
      more(r);
    };
  };
  // A validly signed installer on a release `tag`, announcing `size`, served as `meta` says.
  const auto published = [&](std::string tag, std::optional<std::uint64_t> size, std::string bytes,
                             Json meta = nullptr) -> Prepare {
    // tag.substr(1) drops the first character, so "v0.3.0" is signed as version 0.3.0 and tag and
    // manifest agree. The signer is captured by reference because its unique_ptr member makes
    // Signer non-copyable.
    return [=, &signer](const Release& r) {
      listed("App.AppImage", tag, size)(r);
      signer.publish(r, "App.AppImage", bytes, meta, tag.substr(1));
    };
  };
  // A validly signed installer for release `version` on a release tagged `tag`.
  const auto relabelled = [&](std::string tag, std::string version) -> Prepare {
    // The manifest is signed for version while the feed names tag, for example tag v9.9.9 with
    // version 0.1.0.
    return [=, &signer](const Release& r) {
      listed("App.AppImage", tag)(r);
      signer.publish(r, "App.AppImage", script, nullptr, version);
    };
  };
  // App.AppImage on a release tagged v0.3.0 with the ".sig" asset `sig`.
  const auto signed_as = [&](std::string sig) -> Prepare {
    // The ".sig" asset holds whatever text is given, for cases with broken or foreign signature
    // files.
    return listed_and("App.AppImage", [=](const Release& r) {
      r.file("App.AppImage", script);
      r.file("App.AppImage.sig", sig);
    });
  };
  // 4096 bytes, well past the 62 bytes the size cases announce.
  const std::string oversized(4096, 'x');
  struct Case {
    const char* what;
    Prepare prepare;
    std::string error;  // exact, or its start when it ends in "…"
    Phases phases;
    Env env;
  };
  // Not const: the unsafe-name and tag cases are appended after this list.
  std::vector<Case> cases = {
      {"a build without a signing key", nullptr,
       "updates cannot be installed: this build has no release signing key", none,
       [](const Release& r) { return release_env(r.base()); }},
      {"a signing key that is not one", nullptr,
       "updates cannot be installed: the release signing key is not standard Base64 of 32 bytes",
       none, [](const Release& r) { return release_env(r.base(), "AAAA"); }},
      {"no release", nullptr, "no releases have been published yet", none, signed_by},
      {"an older release, validly signed", published("v0.0.1", std::nullopt, script),
       "the latest release (0.0.1) is not newer than this version (0.2.0)", none, signed_by},
      {"the running version, validly signed", published("v0.2.0", std::nullopt, script),
       "the latest release (0.2.0) is not newer than this version (0.2.0)", none, signed_by},
      {"a pre-release of the running version", published("v0.2.0-rc.1", std::nullopt, script),
       "the latest release (0.2.0-rc.1) is not newer than this version (0.2.0)", none, signed_by},
      {"no installer",
       [](const Release& r) {
         // Lists only non-installer assets, whose names the error lists back in feed order.
         r.release("v0.3.0", Json::array({r.asset("notes.txt"), r.asset("checksums.sha256")}));
       },
       "the newest release has no installer for this platform (assets: notes.txt, "
       "checksums.sha256)",
       none, signed_by},
      {"no installer, names that steer a terminal or turn the text",
       [](const Release& r) {
         // Names with a newline, an escape sequence, a line separator and a right-to-left
         // override, which the error must show escaped.
         r.release("v0.3.0", Json::array({r.asset("a\nb.txt"), r.asset("\x1b[2Jc.txt"),
                                          r.asset("d\u2028e.txt"), r.asset("f\u202Eg.txt")}));
       },
       "the newest release has no installer for this platform (assets: a\\x0ab.txt, "
       "\\x1b[2Jc.txt, d\\u2028e.txt, f\\u202eg.txt)",
       none, signed_by},
      {"no assets", [](const Release& r) { r.feed(R"({"tag_name": "v0.3.0"})"); },
       "the newest release has no installer for this platform (assets: )", none, signed_by},
      {"no signature asset",
       [&](const Release& r) {
         // Both files are on the server, but the feed lists no ".sig" asset, so the refusal comes
         // from the listing before any download.
         r.release("v0.3.0", Json::array({r.asset("App.AppImage")}));
         signer.publish(r, "App.AppImage", script);
       },
       "the update's signature could not be verified: the release has no asset 'App.AppImage.sig'",
       none, signed_by},
      {"signed by someone else",
       listed_and("App.AppImage",
                  [&](const Release& r) { stranger.publish(r, "App.AppImage", script); }),
       "the update's signature could not be verified: the release manifest is not signed by the "
       "release signing key",
       downloaded, signed_by},
      {"a signature file that is no manifest", signed_as("<html>not here</html>"),
       "the update's signature could not be verified: the signature file is not a signed release "
       "manifest",
       downloaded, signed_by},
      {"a bare signature of the installer's bytes", signed_as(signer.sign(script) + "\n"),
       "the update's signature could not be verified: the signature file is not a signed release "
       "manifest",
       downloaded, signed_by},
      {"a signature that is not Base64",
       [&](const Release& r) {
         // Keeps the manifest lines and swaps the signature line for text that is not Base64.
         auto sig = signer.signed_manifest("0.3.0", "App.AppImage", script);
         signed_as(sig.substr(0, sig.find("signature ")) + "signature not-base64\n")(r);
       },
       "the update's signature could not be verified: the signature is not standard Base64 of 64 "
       "bytes",
       downloaded, signed_by},
      {"a manifest whose version was changed after signing",
       [&](const Release& r) {
         // The first "0.3.0" is the version line, since the header, file name and hex digest hold
         // no dots. Changing it leaves the signature covering the old text.
         auto sig = signer.signed_manifest("0.3.0", "App.AppImage", script);
         signed_as(sig.replace(sig.find("0.3.0"), 5, "9.9.9"))(r);
       },
       "the update's signature could not be verified: the release manifest is not signed by the "
       "release signing key",
       downloaded, signed_by},
      // The signed version decides, not the tag.
      {"an old installer relabelled as newer", relabelled("v9.9.9", "0.1.0"),
       "the latest release is tagged 9.9.9 but its installer is signed as 0.1.0", downloaded,
       signed_by},
      {"the running version relabelled as newer", relabelled("v0.3.0", "0.2.0"),
       "the latest release is tagged 0.3.0 but its installer is signed as 0.2.0", downloaded,
       signed_by},
      {"a pre-release relabelled as its release", relabelled("v0.3.0", "0.3.0-rc.1"),
       "the latest release is tagged 0.3.0 but its installer is signed as 0.3.0-rc.1", downloaded,
       signed_by},
      {"a signed version that is no version",
       signed_as(signer.signed_manifest("0.3", "App.AppImage", script)),
       "the update's signature could not be verified: the release manifest names no version: '0.3' "
       "is not a version…",
       downloaded, signed_by},
      {"an installer signed under another name",
       signed_as(signer.signed_manifest("0.3.0", "Other.AppImage", script)),
       "the update's signature could not be verified: the installer 'App.AppImage' is signed under "
       "the name 'Other.AppImage'",
       downloaded, signed_by},
      {"an installer whose bytes were changed after signing",
       signed_as(signer.signed_manifest("0.3.0", "App.AppImage", script + " ")),
       "the update's signature could not be verified: the signature does not match the download",
       downloaded, signed_by},
      {"a signature the server does not have",
       listed_and("App.AppImage", [&](const Release& r) { r.file("App.AppImage", script); }),
       "the update's signature could not be verified: its download failed (HTTP 404 Not Found)",
       downloaded, signed_by},
      {"an installer the server does not have", listed("App.AppImage"),
       "download failed (HTTP 404 Not Found)", first, signed_by},
      {"an installer over plain http",
       [](const Release& r) {
         // The installer's URL is made plain http, while the ".sig" stays https.
         r.release("v0.3.0",
                   Json::array({{{"name", "App.AppImage"},
                                 {"browser_download_url", plain_http(r.url("App.AppImage"))}},
                                r.asset("App.AppImage.sig")}));
       },
       "could not download the update: only https addresses are allowed: http://127.0.0.1:…", first,
       signed_by},
      {"an installer redirected to plain http",
       listed_and("App.AppImage",
                  [&](const Release& r) {
                    // The installer's answer is an empty body with a redirect to the plain-http
                    // Listener.
                    r.file("App.AppImage", "", {{"location", plain.url("App.AppImage")}});
                  }),
       "could not download the update: …", first, signed_by},
      // A body larger than the release announced stops the download, whether the answer
      // announces its length or not.
      {"a body larger than the release's size", published("v0.3.0", 62, oversized),
       "the download is larger than the 62 bytes the release announced", first, signed_by},
      {"a body larger than the release's size, without a length",
       published("v0.3.0", 62, oversized, {{"length", false}, {"chunk", 1024}}),
       "the download is larger than the 62 bytes the release announced", first, signed_by},
      // A release that announces more than the cap is held to the cap: a body announced one byte
      // past 1 GiB is refused before anything is written.
      {"a release announcing 2^63 bytes",
       published("v0.3.0", std::uint64_t{1} << 63, script, {{"length", (1 << 30) + 1}}),
       "the download is larger than 1024 MiB", first, signed_by},
      {"a .deb package, started directly",
       listed_and("vellora_0.3.0_amd64.deb",
                  [&](const Release& r) {
                    // The bytes begin like an ar archive rather than an executable, so after both
                    // downloads the direct start fails with "Exec format error"; the "installing"
                    // phase shows the start was tried.
                    signer.publish(r, "vellora_0.3.0_amd64.deb", "!<arch>\ndebian-binary   ");
                  }),
       "failed to launch the new version: Exec format error",
       {"downloading", "downloading", "installing"},
       signed_by},
  };
  // Names that would leave the download folder or steer a terminal: refused before anything is
  // written, and shown with their control characters escaped.
  const std::pair<std::string, std::string> names[] = {
      {"../up.AppImage", "../up.AppImage"},
      {"/tmp/up.AppImage", "/tmp/up.AppImage"},
      {"sub/up.deb", "sub/up.deb"},
      {std::string("up\0.AppImage", 12), "up\\x00.AppImage"},
      {"up\n.AppImage", "up\\x0a.AppImage"},
      {"\x1b[31mup.AppImage", "\\x1b[31mup.AppImage"},
      {"up\x7f.AppImage", "up\\x7f.AppImage"},
      {"up\xc2\x85.AppImage", "up\\u0085.AppImage"},      // next line (C1)
      {"up\xe2\x80\xae.AppImage", "up\\u202e.AppImage"},  // right-to-left override
      {"up\xe2\x80\x8b.AppImage", "up\\u200b.AppImage"},  // zero-width space
      {"up\xe2\x80\xa8.AppImage", "up\\u2028.AppImage"},  // line separator
      {"up\xc2\xad.AppImage", "up\\u00ad.AppImage"},      // soft hyphen
  };
  // Each unsafe name becomes a case listing it as the installer, with no file on the server.
  for (const auto& [name, shown] : names)
    cases.push_back({"an unsafe name", listed(name),
                     "the installer's name '" + shown + "' is not a plain file name", none,
                     signed_by});
  // Tags that name no version: refused before anything is downloaded.
  const std::pair<std::string, std::string> tags[] = {
      {"v0.2.0.0.0.1", "0.2.0.0.0.1"},
      {"v0.3", "0.3"},
      {"v0.3.0+build.7", "0.3.0+build.7"},
      {"v0.3.0-", "0.3.0-"},
      {"v00.3.0", "00.3.0"},
      {"V0.3.0", "V0.3.0"},
      {"v 0.3.0", " 0.3.0"},
      {"v0.3.0-rc\xe2\x80\xae"
       "1",
       "0.3.0-rc\\u202e1"},
  };
  // Each tag is signed as itself without its first character (see published), so only the tag's
  // form decides the refusal.
  for (const auto& [tag, shown] : tags)
    cases.push_back({"a tag that names no version", published(tag, std::nullopt, script),
                     "the latest release's tag names no version: '" + shown +
                         "' is not a version (three numbers such as 1.4.0, optionally followed by "
                         "a pre-release such as -rc.1)",
                     none, signed_by});

  // Drivers stay alive until the test ends, so their events and folders can be checked below.
  std::vector<Json> answers;
  const auto drivers = run_each(cases, "install_update", answers);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Driver& d = *drivers[i];
    // An answer may go out ahead of the progress events queued before it: wait for those.
    d.session.wait_events([&](const auto&) { return d.phases().size() >= c.phases.size(); }, 30s);
    // Every case expects an "err" answer. Any other answer fails the case and skips its remaining
    // checks.
    if (!answers[i].contains("err")) {
      ADD_FAILURE() << c.what << ": " << answers[i].dump();
      continue;
    }
    const std::string err = answers[i]["err"];
    // "…" is three bytes in UTF-8, so dropping the last three bytes leaves the prefix. For
    // example, "could not download the update: …" leaves "could not download the update: ".
    if (c.error.ends_with("…"))
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << c.what << ": " << err;
    else
      EXPECT_EQ(err, c.error) << c.what;
    EXPECT_EQ(d.phases(), c.phases) << c.what;
    // symlink_status is used so that a symlink left at the folder's path counts even when its
    // target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.download_folder()))) << c.what;
    // Neither the script's marker nor a file written outside the download folder may appear in the
    // data tree.
    EXPECT_FALSE(fs::exists(d.tree.root() / "installer-ran")) << c.what;
    EXPECT_FALSE(fs::exists(d.tree.root() / "up.AppImage")) << c.what;
  }
  // As in UpdateCheck, a queued connection would mean a download was redirected to plain http and
  // followed.
  EXPECT_FALSE(plain.reached()) << "a download was redirected to plain http";
}

// The 1000-byte body is served in four 250-byte chunks with 300 ms pauses, so progress events
// arrive between chunks. The stranger's signature lets the whole download happen and then stops
// the install.
TEST(UpdateInstall, ProgressEvents) {
  const Signer signer;
  const Signer stranger;  // the download goes through, then nothing is started
  struct Case {
    const char* what;
    bool announce_length;
    std::optional<std::uint64_t> release_size;
  };
  const Case cases[] = {
      {"with a length", true, 4242},
      {"without a length", false, std::nullopt},
  };
  // 1000 bytes make exactly four chunks of 250.
  const std::string body(1000, 'x');
  for (const auto& c : cases) {
    Release r;
    // In the first case the release announces 4242 bytes while the answer announces 1000, showing
    // which total each event reports.
    r.release("v0.3.0",
              Json::array({r.asset("App.AppImage", c.release_size), r.asset("App.AppImage.sig")}));
    stranger.publish(r, "App.AppImage", body,
                     Json{{"length", c.announce_length}, {"chunk", 250}, {"pause_ms", 300}});
    // The driver is given the signer's key, not the stranger's.
    Driver d(release_env(r.base(), signer.public_key()));
    // Two requests at once: one installs, the other is refused while it runs.
    const int a = d.session.send("install_update");
    const int b = d.session.send("install_update");
    std::vector<std::string> errors = {d.session.wait(a, 30s).value("err", ""),
                                       d.session.wait(b, 30s).value("err", "")};
    // Which request is refused depends on timing, so the two errors are sorted before comparing.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "an update is already being installed",
                          "the update's signature could not be verified: the release manifest "
                          "is not signed by the release signing key"}))
        << c.what;

    // The answers may go out ahead of the last progress events: wait for the download's end.
    d.session.wait_events(
        [&](const auto&) {
          const auto p = d.progress();
          return !p.empty() && p.back()["percent"] == 100;
        },
        30s);
    const auto events = d.progress();
    // Once the answer arrives, its own length is the total; without one the total stays null.
    const Json total = c.announce_length ? Json(1000) : Json(nullptr);
    ASSERT_GE(events.size(), 3u) << c.what;  // the pauses let at least one event through
    // The first event comes before any answer and reports the release's announced size: 4242 in
    // the first case, null in the second.
    const Json release_total = c.release_size ? Json(*c.release_size) : Json(nullptr);
    EXPECT_EQ(events.front(), progress("downloading", 0, 0, release_total)) << c.what;
    EXPECT_EQ(events.back(), progress("downloading", 100, 1000, total)) << c.what;
    std::uint64_t last = 0;
    // Covers the middle events, excluding the first and last. downloaded must rise strictly, and
    // percent is n * 100 / 1000 with a length (250 bytes gives 25), or 0 without one.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      const auto& e = events[i];
      const std::uint64_t n = e["downloaded"];
      EXPECT_GT(n, last) << c.what << ": " << e;
      last = n;
      EXPECT_EQ(e["total"], total) << c.what << ": " << e;
      EXPECT_EQ(e["percent"], c.announce_length ? n * 100 / 1000 : 0) << c.what << ": " << e;
    }
  }
}

// Publishes the real probe binary, lets the driver verify and start it, then reads back what the
// probe wrote.
TEST(UpdateInstall, WholeInstall) {
  const Signer signer;
  // VELLORA_INSTALLER_PROBE names the built probe, whose bytes become the installer.
  const std::string installer = read_file(VELLORA_INSTALLER_PROBE);
  ASSERT_FALSE(installer.empty());
  Release r;
  // The .deb stands first; the AppImage is still the one chosen.
  r.release("v0.3.0",
            Json::array({r.asset("vellora.deb"), r.asset("vellora.deb.sig"),
                         r.asset("App.AppImage", installer.size()), r.asset("App.AppImage.sig")}));
  // The .deb is validly signed too; it differs only in its place in the list and its kind.
  signer.publish(r, "vellora.deb", "!<arch>\n");
  // The AppImage's ".sig" comes from the openssl steps, checking that they yield a manifest the
  // driver accepts.
  signer.publish_with_openssl(r, "App.AppImage", installer, "0.3.0");
  Driver d(release_env(r.base(), signer.public_key()));

  // Whatever stands at the download folder's path is replaced, never followed.
  const fs::path victim = d.tree.root() / "victim";
  // A folder holding a file the install must leave untouched, linked from where the download
  // folder will be.
  fs::create_directories(victim);
  std::ofstream(victim / "keep") << "mine";
  // download_folder depends on the driver's pid, known once the session has started, so the
  // symlink is planted before the install is requested.
  fs::create_directory_symlink(victim, d.download_folder());

  const fs::path folder = d.download_folder();
  EXPECT_EQ(d.session.call("install_update", Json::object(), 30s).dump(),
            Json({{"id", 1}, {"ok", nullptr}}).dump());
  // The status from finish is read with the wait macros: the driver must have exited normally with
  // 0.
  const int status = d.session.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const fs::path marker = d.tree.root() / "installer-ran";
  // The installer may still run after the driver's exit: wait until its line is whole.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(marker) && read_file(marker).ends_with('\n')) break;
    std::this_thread::sleep_for(50ms);
  }
  // Started as before by its path, and /proc/self/exe names the downloaded file (as an AppImage
  // needs to mount itself), executable by its owner only.
  const fs::path started = folder / "App.AppImage";
  // The expected line is argv[0] as started, then the resolved real path, then mode 700, meaning
  // only the owner may read, write and execute.
  EXPECT_EQ(read_file(marker), started.string() + " " + fs::canonical(started).string() + " 700\n");
  // The victim's file keeps its contents, and the folder path now holds a real folder instead of
  // the symlink.
  EXPECT_EQ(read_file(victim / "keep"), "mine");
  EXPECT_FALSE(fs::is_symlink(folder));

  const auto events = d.progress();
  ASSERT_GE(events.size(), 3u);
  const std::uint64_t size = installer.size();
  // The release announced the installer's size, so the total is known from the first event on.
  EXPECT_EQ(events.front(), progress("downloading", 0, 0, size));
  EXPECT_EQ(events[events.size() - 2], progress("downloading", 100, size, size));
  // After the download's 100% event, the final event is the installing phase with null counts.
  EXPECT_EQ(events.back(), progress("installing", 100, nullptr, nullptr));
}
