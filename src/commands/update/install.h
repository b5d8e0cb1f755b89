#pragma once
// Installing an update: the latest release's installer, when it is newer than this version, is
// downloaded into a private folder with "update-progress" events, its signature is verified, and
// the verified file is made executable and started before the program ends.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "commands/update/release_feed.h"

namespace vellora::commands::update {

// The installer among a release's assets: the first whose name ends in ".appimage" (any case), else
// the first ending in ".deb".
std::optional<std::size_t> choose_installer(const std::vector<GiteaAsset>& assets);

// A name that stays inside the folder it is joined to and is safe to show: not empty, "." or "..",
// without "/", valid UTF-8 without control, format or separator characters (is_shown_as_is).
bool is_plain_file_name(std::string_view name);

// Installers are far smaller; a release may announce less for its installer, never more.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;
// How many bytes of an installer are taken: the size the release announces, at most the cap.
std::uint64_t download_limit(std::optional<std::uint64_t> announced);

// Starts the program open as `fd` (read access suffices), with `shown_as` as its only argument
// (argv[0]), the environment, working directory and standard streams of this process, no signal
// blocked and SIGPIPE at its default action. Not waited for; the error is the system's text.
Result<pid_t> start_program(int fd, const std::string& shown_as);

// Percent of a download: 0 while the total is unknown, rounded down, at most 100.
std::uint8_t progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The payload of "update-progress".
app::Json update_progress(std::string_view phase, std::uint8_t percent,
                          std::optional<std::uint64_t> downloaded,
                          std::optional<std::uint64_t> total);

asio::awaitable<Result<app::Json>> install_update(app::CommandContext& ctx);

}  // namespace vellora::commands::update
