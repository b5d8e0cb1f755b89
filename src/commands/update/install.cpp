/*
 * Installs an update on the runtime's blocking pool. install_update lets only one install run at a
 * time and hands an InstallJob to install. install checks the signing key, fetches the latest
 * release, rejects a tag that is not newer than the running version, and picks the installer and
 * its ".sig" asset. install_into streams the installer into a per-process download folder through
 * DownloadReceiver, fetches and verifies the signed manifest, checks the file's digest through an
 * open descriptor and starts that same descriptor with start_program. A failure removes the
 * folder; success asks the host to exit.
 */
#include "commands/update/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "commands/update/download_folder.h"
#include "commands/update/https_get.h"
#include "commands/update/shown_text.h"
#include "commands/update/signature.h"
#include "runtime/blocking.h"

// posix_spawn takes the environment explicitly; passing environ gives the new program this
// process's own.
extern char** environ;

namespace vellora::commands::update {

using app::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Emit = std::function<void(const std::string&, Json)>;

namespace {

// The connect limit bounds only setting up the connection. The 300 s total covers each whole
// download, body included, for the installer and its signature alike.
constexpr auto kConnectTimeout = 10s;
constexpr auto kDownloadTimeout = 300s;
// This is the minimum time between two "downloading" events, so a fast download does not flood the
// host. The 0% and 100% events are sent regardless.
constexpr auto kEventSpacing = 150ms;
// SignatureReceiver keeps the signature in memory and stops a body that would pass this many
// bytes.
constexpr std::size_t kMaxSignatureBytes = 4096;

// Set while an install runs; after a successful one it stays set, as the program is ending.
std::atomic<bool> install_running{false};

// Compares the last suffix.size() characters of name, lowered, with suffix, which must itself be
// lowercase. ".AppImage" matches ".appimage", but a suffix containing capitals could never match.
bool ends_with_lower(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != suffix[i]) return false;
  return true;
}

// Every verification failure carries this prefix, so the user can tell a refused installer from a
// failed download.
std::string not_verified(std::string_view why) {
  return fmt::format("the update's signature could not be verified: {}", why);
}

// Rebuilds the version text without a leading "v": 1.4.0 with the pre-release "rc.1" gives
// "1.4.0-rc.1".
std::string version_text(const Version& v) {
  return fmt::format("{}.{}.{}{}{}", v.major, v.minor, v.patch, v.pre_release.empty() ? "" : "-",
                     v.pre_release);
}

// current is shown exactly as the program reports it, without parsing it again.
std::string not_newer(const Version& latest, std::string_view current) {
  return fmt::format("the latest release ({}) is not newer than this version ({})",
                     version_text(latest), current);
}

// Everything the blocking job needs is moved into the pool's closure. cancel points at the
// runtime's stopping flag, which must outlive the job.
struct InstallJob {
  ReleaseSource source;
  std::string current_version;
  Emit emit;
  const std::atomic<bool>* cancel = nullptr;
};

// Both downloads share these limits and the release source's extra CA file, and both give up once
// cancel turns true.
HttpsOptions download_options(const InstallJob& job) {
  HttpsOptions o;
  o.connect_timeout = kConnectTimeout;
  o.total_timeout = kDownloadTimeout;
  o.extra_ca_file = job.source.extra_ca_file;
  o.cancel = job.cancel;
  return o;
}

// Does nothing when the host has no emit callback, so an install also works without a listener.
void emit_update_progress(const Emit& emit, std::string_view phase, std::uint8_t percent,
                          std::optional<std::uint64_t> downloaded,
                          std::optional<std::uint64_t> total) {
  if (emit) emit("update-progress", update_progress(phase, percent, downloaded, total));
}

// Writes all of `data`, repeating writes that a signal interrupted; answers the system's text.
std::optional<std::string> write_all(int fd, std::string_view data) {
  // A write may take fewer bytes than asked, so the loop resumes from where it stopped until
  // everything is written.
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Streams the installer's body into its file and reports progress.
class DownloadReceiver : public HttpsReceiver {
 public:
  // Holds references to folder, asset.name and emit, so the receiver must not outlive them. The
  // limit text depends on where the limit came from. An announced size of 5000 gives limit 5000
  // and the "5000 bytes the release announced" text. No announced size, or one above the cap,
  // gives limit 2^30 and "larger than 1024 MiB".
  DownloadReceiver(const DownloadFolder& folder, const GiteaAsset& asset, const Emit& emit)
      : folder_(folder),
        name_(asset.name),
        emit_(emit),
        limit_(download_limit(asset.size)),
        too_large_(limit_ == asset.size
                       ? fmt::format("the download is larger than the {} bytes "
                                     "the release announced",
                                     limit_)
                       : fmt::format("the download is larger than {} MiB", limit_ >> 20)) {}

  // Only the final answer arrives here, so any non-2xx status is a failure. These checks run
  // before the file exists, so a refused answer leaves no file behind.
  bool on_answer(long status, std::optional<std::uint64_t> length) override {
    if (status < 200 || status > 299) {
      failure_ = fmt::format("download failed (HTTP {})", status_text(status));
      return false;
    }
    if (length && *length > limit_) {
      failure_ = too_large_;
      return false;
    }
    total_ = length;
    // The file is created only after the answer is accepted; on_body writes into it and relies on
    // on_answer having returned true first.
    auto file = folder_.create_file(name_);
    if (!file.ok()) {
      failure_ = fmt::format("could not create the download file: {}", file.error());
      return false;
    }
    file_ = std::move(file).value();
    last_event_ = Clock::now();
    return true;
  }

  bool on_body(std::string_view piece) override {
    // Nothing beyond the limit is written.
    if (piece.size() > limit_ - downloaded_) {
      failure_ = too_large_;
      return false;
    }
    if (auto err = write_all(file_.get(), piece)) {
      failure_ = fmt::format("failed to write the download: {}", *err);
      return false;
    }
    downloaded_ += piece.size();
    const auto now = Clock::now();
    // Events are at least kEventSpacing apart. The percent stays 0 while the server announced no
    // length.
    if (now - last_event_ >= kEventSpacing) {
      emit_update_progress(emit_, "downloading", progress_percent(downloaded_, total_), downloaded_,
                           total_);
      last_event_ = now;
    }
    return true;
  }

  // The last "downloading" event, then the file is closed.
  void finish() {
    // Sent whatever the spacing, so the last event always reports 100 percent with the final byte
    // count.
    emit_update_progress(emit_, "downloading", 100, downloaded_, total_);
    file_.reset();
  }
  // Closes a partly written file without any event. The folder removal in install then deletes it.
  void close() { file_.reset(); }
  const std::string& failure() const { return failure_; }

 private:
  const DownloadFolder& folder_;
  const std::string& name_;
  const Emit& emit_;
  const std::uint64_t limit_;
  const std::string too_large_;
  UniqueFd file_;
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
  Clock::time_point last_event_;
  std::string failure_;
};

Result<void> download_installer(const InstallJob& job, const GiteaAsset& asset,
                                const DownloadFolder& folder) {
  // The 0% event reports the size the release announced, which may differ from the length the
  // server then sends.
  emit_update_progress(job.emit, "downloading", 0, 0, asset.size);
  DownloadReceiver receiver(folder, asset, job.emit);
  auto outcome = https_get(asset.browser_download_url, download_options(job), receiver);
  if (!outcome.ok()) return Error{fmt::format("failed to build http client: {}", outcome.error())};
  switch (outcome->kind) {
    case HttpsOutcome::Kind::NoAnswer:
      return Error{fmt::format("could not download the update: {}", outcome->text)};
    // Stopped means the receiver returned false, so the receiver's own failure text explains why.
    case HttpsOutcome::Kind::Stopped:
      receiver.close();
      return Error{receiver.failure()};
    case HttpsOutcome::Kind::BodyFailed:
      receiver.close();
      return Error{fmt::format("download interrupted: {}", outcome->text)};
    case HttpsOutcome::Kind::Done:
      break;
  }
  // Only a complete body reaches finish, which closes the file before verification reopens it by
  // name.
  receiver.finish();
  return {};
}

// The signature is small: it is kept in memory, up to a bound.
class SignatureReceiver : public HttpsReceiver {
 public:
  // The announced length is ignored; only on_body's byte bound limits the signature.
  bool on_answer(long status, std::optional<std::uint64_t>) override {
    if (status >= 200 && status <= 299) return true;
    failure_ = fmt::format("its download failed (HTTP {})", status_text(status));
    return false;
  }
  bool on_body(std::string_view piece) override {
    // Checked before appending, so text_ never holds more than kMaxSignatureBytes. With 4000 bytes
    // held, a 200-byte piece stops the transfer.
    if (text_.size() + piece.size() > kMaxSignatureBytes) {
      failure_ = fmt::format("the signature file is larger than {} bytes", kMaxSignatureBytes);
      return false;
    }
    text_.append(piece);
    return true;
  }
  const std::string& text() const { return text_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string text_;
  std::string failure_;
};

// Returns the signature text only when the transfer completed. NoAnswer and BodyFailed both report
// the client's text.
Result<std::string> fetch_signature(const InstallJob& job, const GiteaAsset& asset) {
  SignatureReceiver receiver;
  auto outcome = https_get(asset.browser_download_url, download_options(job), receiver);
  if (!outcome.ok()) return Error{fmt::format("failed to build http client: {}", outcome.error())};
  switch (outcome->kind) {
    case HttpsOutcome::Kind::Done:
      return receiver.text();
    case HttpsOutcome::Kind::Stopped:
      return Error{receiver.failure()};
    case HttpsOutcome::Kind::NoAnswer:
    case HttpsOutcome::Kind::BodyFailed:
      break;
  }
  return Error{fmt::format("could not download it: {}", outcome->text)};
}

// The signed manifest of `installer`, checked against the release it came with: the version
// compared with the running one is the signed one, so a tag cannot make an old installer new.
Result<SignedInstaller> verified_manifest(const InstallJob& job, const GiteaAsset& installer,
                                          const GiteaAsset& signature_asset,
                                          const Version& tagged) {
  // Most failures here are wrapped by not_verified. A version mismatch and a signed version that
  // is not newer are reported in terms of the release instead.
  auto text = fetch_signature(job, signature_asset);
  if (!text.ok()) return Error{not_verified(text.error())};
  auto manifest = verify_release_manifest(*text, job.source.signing_key);
  if (!manifest.ok()) return Error{not_verified(manifest.error())};
  // The signed version must parse and must equal the tag's version exactly, pre-release included.
  // A tag v1.5.0 whose manifest is signed as 1.4.0 is refused.
  auto signed_version = parse_version(manifest->version);
  if (!signed_version.ok())
    return Error{not_verified("the release manifest names no version: " + signed_version.error())};
  if (*signed_version != tagged)
    return Error{fmt::format("the latest release is tagged {} but its installer is signed as {}",
                             version_text(tagged), version_text(*signed_version))};
  // The newer-than-running check runs again, now on the signed version; the tag check in install
  // only filtered before downloading.
  const auto running = VL_TRY(running_version(job.current_version));
  if (!is_newer_version(*signed_version, running))
    return Error{not_newer(*signed_version, job.current_version)};
  // The signed file name must match the asset name exactly, so the signature of another file from
  // the same release is not accepted.
  if (manifest->file != installer.name)
    return Error{not_verified(fmt::format("the installer '{}' is signed under the name '{}'",
                                          shown_text(installer.name), shown_text(manifest->file)))};
  return manifest;
}

// Downloads, verifies and starts the installer in `folder`.
Result<void> install_into(const InstallJob& job, const GiteaAsset& installer,
                          const GiteaAsset& signature_asset, const Version& tagged,
                          const DownloadFolder& folder) {
  // The installer is downloaded before the signature is fetched. If verification then fails,
  // install removes the folder together with the file.
  VL_TRYV(download_installer(job, installer, folder));

  // Nothing unverified is kept, let alone started.
  const auto manifest = VL_TRY(verified_manifest(job, installer, signature_asset, tagged));
  // The file is reopened and its digest is computed through that descriptor. The same descriptor
  // is then made executable and started, so the bytes checked are the bytes run.
  auto verified = folder.open_file(installer.name);
  if (!verified.ok()) return Error{not_verified(verified.error())};
  if (auto v = check_file_digest(verified->get(), manifest.sha256); !v.ok())
    return Error{not_verified(v.error())};

  // An event at 100 with no byte counts marks the switch from downloading to starting.
  emit_update_progress(job.emit, "installing", 100, std::nullopt, std::nullopt);
  int rc;
  // fchmod is retried only while a signal interrupts it; mode 0700 gives read, write and execute
  // to the owner only.
  do {
    rc = ::fchmod(verified->get(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return Error{fmt::format("failed to make the download executable: {}", std::strerror(errno))};
  // The verified file itself is started, whatever its path names by now.
  if (auto started = start_program(verified->get(), (folder.path() / installer.name).string());
      !started.ok())
    return Error{fmt::format("failed to launch the new version: {}", started.error())};
  // The installer is not waited for, so it keeps running after this program exits.
  return {};
}

Result<void> install(const InstallJob& job) {
  // The key checks come first, so a build without a usable key makes no network request.
  if (job.source.signing_key.empty())
    return Error{"updates cannot be installed: this build has no release signing key"};
  if (auto key = check_signing_key(job.source.signing_key); !key.ok())
    return Error{fmt::format("updates cannot be installed: {}", key.error())};

  auto latest = VL_TRY(fetch_latest_release(job.source, job.cancel));
  // An empty optional means the server answered 404, meaning it has no published release.
  if (!latest) return Error{"no releases have been published yet"};
  // Never a downgrade: an older release, however well signed, may carry fixed holes. The tag is
  // only a first sieve, so nothing older is downloaded; the signed version decides later.
  const auto tagged = VL_TRY(tag_version(latest->tag_name));
  if (!is_newer_version(tagged, VL_TRY(running_version(job.current_version))))
    return Error{not_newer(tagged, job.current_version)};
  const auto& assets = latest->assets;
  // When nothing matches, the error lists every asset name, each passed through shown_text and
  // separated by commas.
  const auto chosen = choose_installer(assets);
  if (!chosen) {
    std::string names;
    for (const auto& a : assets) names += (names.empty() ? "" : ", ") + shown_text(a.name);
    return Error{
        fmt::format("the newest release has no installer for this platform (assets: {})", names)};
  }
  const GiteaAsset& installer = assets[*chosen];
  // The name is joined to the folder path to create the file, so it must stay inside the folder
  // and be fit to show.
  if (!is_plain_file_name(installer.name))
    return Error{fmt::format("the installer's name '{}' is not a plain file name",
                             shown_text(installer.name))};
  // The signature name is compared exactly, case included, and the first match wins;
  // "Setup.AppImage" needs the asset "Setup.AppImage.sig".
  const std::string signature_name = installer.name + ".sig";
  const GiteaAsset* signature_asset = nullptr;
  for (const auto& a : assets)
    if (a.name == signature_name && !signature_asset) signature_asset = &a;
  if (!signature_asset)
    return Error{not_verified(fmt::format("the release has no asset '{}'", signature_name))};

  // The folder is created under the system's temporary directory, and its name carries this
  // process's id.
  auto folder =
      DownloadFolder::create(temporary_directory(), fmt::format("vellora-update-{}", ::getpid()));
  if (!folder.ok())
    return Error{fmt::format("could not prepare a download folder: {}", folder.error())};
  auto installed = install_into(job, installer, *signature_asset, tagged, *folder);
  // A failed install leaves nothing behind; a started one runs from the folder.
  if (!installed.ok()) folder->remove();
  return installed;
}

}  // namespace

// Every asset is tried against the first suffix before any is tried against the second. Assets
// "a.deb" and "b.AppImage" therefore give index 1.
std::optional<std::size_t> choose_installer(const std::vector<GiteaAsset>& assets) {
  for (std::string_view suffix : {".appimage", ".deb"})
    for (std::size_t i = 0; i < assets.size(); ++i)
      if (ends_with_lower(assets[i].name, suffix)) return i;
  return std::nullopt;
}

// "", ".", ".." and "a/b" are all refused before shown-text validity is checked.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         is_shown_as_is(name);
}

// No announced size gives the cap. An announced 5000 gives 5000, and an announced 2^31 gives 2^30.
std::uint64_t download_limit(std::optional<std::uint64_t> announced) {
  return std::min(announced.value_or(kMaxInstallerBytes), kMaxInstallerBytes);
}

Result<pid_t> start_program(int fd, const std::string& shown_as) {
  // The new process execs its own copy of `fd` through /proc: the kernel opens the file the
  // descriptor holds, so no path lookup can put another file in its place, and /proc/self/exe of
  // the new program names the file (an AppImage finds and mounts itself through it).
  const std::string program = fmt::format("/proc/self/fd/{}", fd);
  // An interpreter reads its script through that same name after the exec, so a script gets the
  // descriptor kept open; a binary does not.
  char head[2] = {};
  // pread reads at offset 0 without moving the descriptor's position. A file shorter than two
  // bytes counts as a binary.
  const bool script = ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (script) posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
  // The pool's threads block every signal; the new program starts with none blocked and with the
  // default action for SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv needs non-const char pointers, so shown_as is copied into a string that the array can
  // point into.
  std::string arg0 = shown_as;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so rc is what strerror
  // receives.
  if (rc != 0) return Error{std::strerror(rc)};
  return pid;
}

// With 512 of 2048 bytes, 51200 / 2048 = 25. A total of 0 divides by 1, and any download past its
// total is capped at 100.
std::uint8_t progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying by 100 would wrap above max/100, so the product saturates at the maximum instead.
  const std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
  const std::uint64_t quotient = scaled / (*total == 0 ? 1 : *total);
  return static_cast<std::uint8_t>(quotient > 100 ? 100 : quotient);
}

// Unknown counts become JSON null rather than being left out, so every event carries the same four
// keys.
Json update_progress(std::string_view phase, std::uint8_t percent,
                     std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total) {
  Json j = Json::object();
  j["phase"] = phase;
  j["percent"] = percent;
  j["downloaded"] = downloaded ? Json(*downloaded) : Json(nullptr);
  j["total"] = total ? Json(*total) : Json(nullptr);
  return j;
}

asio::awaitable<Result<Json>> install_update(app::CommandContext& ctx) {
  bool idle = false;
  // compare_exchange_strong sets the flag only if it was false, so a second call made while an
  // install runs is refused at once.
  if (!install_running.compare_exchange_strong(idle, true))
    co_return Error{"an update is already being installed"};
  auto& rt = ctx.dispatcher.runtime();
  const app::Host& host = ctx.dispatcher.host();
  InstallJob job;
  job.source = release_source();
  job.current_version = app::app_info()["version"].get<std::string>();
  job.emit = host.emit;
  // The job watches the runtime's stopping flag, so a shutdown cancels the downloads in progress.
  job.cancel = &rt.stopping();
  auto run = [job = std::move(job)] {
    return install(job);
  };  // a named local, as in check_for_updates
  auto installed = co_await runtime::run_blocking(rt.blocking_pool(), std::move(run));
  if (!installed.ok()) {
    // Only a failed install clears the flag, which lets the user try again.
    install_running.store(false);
    co_return Error{installed.error()};
  }
  // Once the installer has started, the host is asked to exit with status 0 if it offers
  // request_exit.
  if (host.request_exit) host.request_exit(0);
  co_return Json(nullptr);
}

}  // namespace vellora::commands::update
