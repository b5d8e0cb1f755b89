#pragma once
// The release feed: the latest release of the program's repository on the release server (a Gitea
// API), the version comparison and the answer of `check_for_updates`.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "commands/update/release_source.h"
#include "runtime/result.h"

namespace vellora::commands::update {

struct GiteaAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::uint64_t> size;
};

struct GiteaRelease {
  std::string tag_name;
  std::optional<std::string> body;
  std::optional<std::string> html_url;
  std::optional<std::string> published_at;
  std::vector<GiteaAsset> assets;
};

// Reads the release server's answer; the error is the reader's text.
Result<GiteaRelease> parse_release(std::string_view json);

// The latest release, nothing when the server has none published, or one failure text. Blocking.
Result<std::optional<GiteaRelease>> fetch_latest_release(const ReleaseSource& source,
                                                         const std::atomic<bool>* cancel);

// A release version: three numbers and, for a pre-release, its label ("1.4.0", "1.4.0-rc.1").
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty for a release
  bool operator==(const Version&) const = default;
};

// Reads a version and nothing else: three decimal numbers joined by ".", each without a leading
// zero (but "0") and below 2^64, optionally followed by "-" and a label of ASCII letters, digits,
// "." and
// "-". The error names the text, control characters escaped.
Result<Version> parse_version(std::string_view text);
// Whether `latest` is newer than `current`: the numbers decide, in order; with equal numbers a
// release is newer than a pre-release of it, and two pre-releases are not compared.
bool is_newer_version(const Version& latest, const Version& current);
// A tag without its leading lower-case "v" characters.
std::string version_of_tag(std::string_view tag);
// The version a release's tag names ("v1.4.0" names 1.4.0), or why it names none.
Result<Version> tag_version(std::string_view tag);
// The running program's own version, read as strictly.
Result<Version> running_version(std::string_view current);
// Whether the release tagged `tag` is newer than the running version `current`.
Result<bool> release_is_newer(std::string_view tag, std::string_view current);

// The UpdateInfo answer for the outcome of fetch_latest_release.
app::Json update_info(std::string_view current_version,
                      const Result<std::optional<GiteaRelease>>& latest);

asio::awaitable<Result<app::Json>> check_for_updates(app::CommandContext& ctx);

}  // namespace vellora::commands::update
