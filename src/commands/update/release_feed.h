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

// The numbers of a version core: "1.2.x" gives 1, 2, 0.
std::vector<std::uint64_t> parse_version(std::string_view core);
// Whether `latest` is a newer version than `current`.
bool is_newer_version(std::string_view latest, std::string_view current);
// A tag without its leading lower-case "v" characters.
std::string version_of_tag(std::string_view tag);

// The UpdateInfo answer for the outcome of fetch_latest_release.
app::Json update_info(std::string_view current_version,
                      const Result<std::optional<GiteaRelease>>& latest);

asio::awaitable<Result<app::Json>> check_for_updates(app::CommandContext& ctx);

}  // namespace vellora::commands::update
