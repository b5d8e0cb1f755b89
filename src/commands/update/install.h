#pragma once
// Installing an update: the latest release's installer is downloaded into a private folder with
// "update-progress" events, its signature is verified, and it is made executable and started before
// the program ends.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "commands/update/release_feed.h"

namespace vellora::commands::update {

// The installer among a release's assets: the first whose name ends in ".appimage" (any case), else
// the first ending in ".deb".
std::optional<std::size_t> choose_installer(const std::vector<GiteaAsset>& assets);

// A name that stays inside the folder it is joined to: not empty, "." or "..", without "/" or NUL.
bool is_plain_file_name(std::string_view name);

// Percent of a download: 0 while the total is unknown, rounded down, at most 100.
std::uint8_t progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The payload of "update-progress".
app::Json update_progress(std::string_view phase, std::uint8_t percent,
                          std::optional<std::uint64_t> downloaded,
                          std::optional<std::uint64_t> total);

asio::awaitable<Result<app::Json>> install_update(app::CommandContext& ctx);

}  // namespace vellora::commands::update
