/*
 * Fetches the latest published release from the release server and turns it into what the update
 * commands show. fetch_latest_release builds the URL from the release source, runs one HTTPS GET
 * with FeedReceiver and hands the body to parse_release. parse_release reads the record member by
 * member and forgives absent optional members. parse_version, is_newer_version and the tag helpers
 * compare a release with the running version. update_info folds the whole outcome, errors
 * included, into the one JSON answer that check_for_updates returns from the blocking pool.
 */
#include "commands/update/release_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <tuple>

#include "app/args.h"
#include "commands/update/https_get.h"
#include "commands/update/shown_text.h"
#include "runtime/blocking.h"

namespace vellora::commands::update {

using app::Json;
using namespace std::chrono_literals;

namespace {

// Appended to the source's base URL once its trailing slashes are removed.
constexpr std::string_view kLatestPath = "/api/v1/repos/Ombrix/Vellora/releases/latest";
// The feed sets only this total limit, connecting included, because connect_timeout stays 0.
constexpr auto kFeedTimeout = 10s;
// A release answer is a few kilobytes; a server that sends without end is stopped here.
constexpr std::size_t kMaxFeedBytes = 16u << 20;

// Required members come first, so a missing optional member is only reported once all required
// ones were found.
constexpr std::string_view kReleaseFields[] = {"tag_name", "body", "html_url", "published_at",
                                               "assets"};
// Only tag_name at index 0 is required; body, html_url, published_at and assets may be absent.
constexpr std::size_t kReleaseRequired = 1;
constexpr std::string_view kAssetFields[] = {"name", "browser_download_url", "size"};
// For an asset, name and browser_download_url are required, while size may be absent or null.
constexpr std::size_t kAssetRequired = 2;

// On success the read value is moved into `into`. On failure `into` is left untouched and the
// reader's text is returned.
template <class T>
std::optional<std::string> take(app::Read<T> read, T& into) {
  if (auto* e = std::get_if<app::ReadError>(&read)) return e->text;
  into = std::get<T>(std::move(read));
  return std::nullopt;
}

// A member that may be null: null leaves it absent.
template <class T>
std::optional<std::string> take_nullable(app::Read<T> (*reader)(const Json&), const Json& v,
                                         std::optional<T>& into) {
  if (v.is_null()) return std::nullopt;
  // The value is read into a local first, so a failed read leaves `into` absent.
  T value{};
  if (auto err = take(reader(v), value)) return err;
  into = std::move(value);
  return std::nullopt;
}

// read_record's answer with the absence of an optional member forgiven.
std::optional<std::string> record_error(std::optional<std::string> err,
                                        std::span<const std::string_view> fields,
                                        std::size_t required) {
  // The error text is compared with the missing-member message of each optional field. Any other
  // error, including a missing required member, stands.
  if (!err) return err;
  for (std::size_t i = required; i < fields.size(); ++i)
    if (*err == app::reader_text::missing_field(fields[i])) return std::nullopt;
  return err;
}

std::optional<std::string> read_asset(const app::JsonDoc& doc, const std::string& pointer,
                                      const Json& v, GiteaAsset& asset) {
  // read_record calls the lambda with each member's index in kAssetFields.
  auto err = app::read_record(doc, pointer, v, "GiteaAsset", kAssetFields,
                              [&](std::size_t i, const Json& m) -> std::optional<std::string> {
                                switch (i) {
                                  case 0:
                                    return take(app::read_text(m), asset.name);
                                  case 1:
                                    return take(app::read_text(m), asset.browser_download_url);
                                  default:
                                    return take_nullable(&app::read_u64, m, asset.size);
                                }
                              });
  return record_error(std::move(err), kAssetFields, kAssetRequired);
}

std::optional<std::string> read_assets(const app::JsonDoc& doc, const Json& v,
                                       std::vector<GiteaAsset>& assets) {
  if (!v.is_array()) return app::reader_text::invalid_type(v, "a sequence");
  // Each asset gets its own pointer, such as "/assets/3", so an error names the element. The first
  // bad element ends the whole read.
  for (std::size_t i = 0; i < v.size(); ++i) {
    GiteaAsset asset;
    if (auto err = read_asset(doc, fmt::format("/assets/{}", i), v[i], asset)) return err;
    assets.push_back(std::move(asset));
  }
  return std::nullopt;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string parse_error_text(const std::string& what) {
  auto close = what.find("] ");
  // A message without the "[json." prefix or without "] " is returned unchanged.
  return what.starts_with("[json.") && close != std::string::npos ? what.substr(close + 2) : what;
}

class FeedReceiver : public HttpsReceiver {
 public:
  // The status is kept only for messages. Only a 404 ends the transfer; any other status still has
  // its body read and parsed.
  bool on_answer(long status, std::optional<std::uint64_t>) override {
    status_ = status;
    // No release: nothing else of the answer matters.
    return status != 404;
  }
  bool on_body(std::string_view piece) override {
    // Checked before appending, so body_ stays within 16 MiB. too_large_ tells this stop apart
    // from the stop at a 404.
    if (body_.size() + piece.size() > kMaxFeedBytes) {
      too_large_ = true;
      return false;
    }
    body_.append(piece);
    return true;
  }
  long status() const { return status_; }
  bool too_large() const { return too_large_; }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  bool too_large_ = false;
  std::string body_;
};

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A version's number: decimal digits without a leading zero, below 2^64.
std::optional<std::uint64_t> version_number(std::string_view part) {
  // "0" is accepted, while "01" and "" are not. from_chars rejects values that overflow, and the
  // end check rejects trailing characters such as the "a" in "4a".
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// A pre-release may contain only ASCII letters, digits, "." and "-".
bool is_label_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-';
}

}  // namespace

Result<GiteaRelease> parse_release(std::string_view json) {
  const auto doc = app::JsonDoc::parse(json);
  // A parse failure reports the JSON library's message without its bracketed prefix.
  if (!doc.valid()) return Error{parse_error_text(doc.parse_error())};
  GiteaRelease release;
  auto err = app::read_record(doc, "", doc.root(), "GiteaRelease", kReleaseFields,
                              [&](std::size_t i, const Json& m) -> std::optional<std::string> {
                                switch (i) {
                                  case 0:
                                    return take(app::read_text(m), release.tag_name);
                                  case 1:
                                    return take_nullable(&app::read_text, m, release.body);
                                  case 2:
                                    return take_nullable(&app::read_text, m, release.html_url);
                                  case 3:
                                    return take_nullable(&app::read_text, m, release.published_at);
                                  default:
                                    return read_assets(doc, m, release.assets);
                                }
                              });
  // The error is returned only when record_error does not forgive it.
  if (auto e = record_error(std::move(err), kReleaseFields, kReleaseRequired)) return Error{*e};
  return release;
}

Result<std::optional<GiteaRelease>> fetch_latest_release(const ReleaseSource& source,
                                                         const std::atomic<bool>* cancel) {
  // An empty base URL is refused before any request is made.
  if (source.base_url.empty())
    return Error{"could not reach the update server: this build names no release server"};
  std::string url = source.base_url;
  while (url.ends_with('/')) url.pop_back();
  url += kLatestPath;

  HttpsOptions options;
  options.total_timeout = kFeedTimeout;
  options.extra_ca_file = source.extra_ca_file;
  options.cancel = cancel;
  FeedReceiver answer;
  auto outcome = https_get(url, options, answer);
  if (!outcome.ok()) return Error{fmt::format("failed to build http client: {}", outcome.error())};
  const auto unexpected = [&](std::string_view why) {
    return Error{fmt::format("unexpected response ({}): {}", status_text(answer.status()), why)};
  };
  switch (outcome->kind) {
    case HttpsOutcome::Kind::NoAnswer:
      return Error{fmt::format("could not reach the update server: {}", outcome->text)};
    case HttpsOutcome::Kind::BodyFailed:
      return unexpected(outcome->text);
    case HttpsOutcome::Kind::Stopped:
      // Stopped comes from FeedReceiver, either because the body grew too large or because the
      // answer was a 404.
      if (answer.too_large())
        return unexpected(fmt::format("the answer is larger than {} MiB", kMaxFeedBytes >> 20));
      return std::optional<GiteaRelease>{};  // 404: no release published
    case HttpsOutcome::Kind::Done:
      break;
  }
  // The body is parsed whatever the status, so a non-JSON error page fails here with its status in
  // the message.
  auto release = parse_release(answer.body());
  if (!release.ok())
    return unexpected(fmt::format("error decoding response body: {}", release.error()));
  return std::optional<GiteaRelease>(std::move(release).value());
}

Result<Version> parse_version(std::string_view text) {
  const auto malformed = [&] {
    return Error{
        fmt::format("'{}' is not a version (three numbers such as 1.4.0, optionally followed by a "
                    "pre-release such as -rc.1)",
                    shown_text(text))};
  };
  // The first "-" splits the core from the pre-release, so "1.0.0-rc-1" has the pre-release
  // "rc-1".
  const auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  Version v;
  if (dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (v.pre_release.empty() || !std::ranges::all_of(v.pre_release, is_label_char))
      return malformed();
  }
  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return malformed();
    const auto n = version_number(core.substr(0, dot));
    if (!n) return malformed();
    *parts[i] = *n;
    // After the third part the whole rest is dropped, leaving core empty.
    core.remove_prefix(i < 2 ? dot + 1 : core.size());
  }
  return v;
}

bool is_newer_version(const Version& latest, const Version& current) {
  const auto numbers = [](const Version& v) { return std::tie(v.major, v.minor, v.patch); };
  // The numbers compare as a tuple, major first, so 2.0.0 is newer than 1.9.9.
  if (numbers(latest) != numbers(current)) return numbers(latest) > numbers(current);
  // With equal numbers, only a release is newer than a pre-release. 1.0.0 beats 1.0.0-rc.1, but
  // 1.0.0-rc.2 never beats 1.0.0-rc.1, because labels are not compared.
  return latest.pre_release.empty() && !current.pre_release.empty();
}

std::string version_of_tag(std::string_view tag) {
  // Every leading "v" is removed: "v1.2.3" and "vv1.2.3" both give "1.2.3". "vvv" gives an empty
  // string, which parse_version rejects.
  const auto start = tag.find_first_not_of('v');
  return std::string(start == std::string_view::npos ? std::string_view{} : tag.substr(start));
}

Result<Version> tag_version(std::string_view tag) {
  auto v = parse_version(version_of_tag(tag));
  if (!v.ok()) return Error{"the latest release's tag names no version: " + v.error()};
  return v;
}

Result<Version> running_version(std::string_view current) {
  auto v = parse_version(current);
  if (!v.ok()) return Error{"this program's own version is unreadable: " + v.error()};
  return v;
}

// The error's prefix tells whether the tag or this program's own version failed to parse.
Result<bool> release_is_newer(std::string_view tag, std::string_view current) {
  const auto latest = VL_TRY(tag_version(tag));
  const auto running = VL_TRY(running_version(current));
  return is_newer_version(latest, running);
}

Json update_info(std::string_view current_version,
                 const Result<std::optional<GiteaRelease>>& latest) {
  // Every key is set first, so each answer has the same shape. A fetch error leaves status
  // "offline" with the error text.
  Json j = Json::object();
  j["current_version"] = current_version;
  j["latest_version"] = nullptr;
  j["has_update"] = false;
  j["status"] = "offline";
  j["notes"] = nullptr;
  j["published_at"] = nullptr;
  j["release_url"] = nullptr;
  j["assets"] = Json::array();
  j["error"] = nullptr;
  if (!latest.ok()) {
    j["error"] = latest.error();
    return j;
  }
  if (!latest.value()) {
    j["status"] = "no-releases";
    return j;
  }
  const GiteaRelease& r = *latest.value();
  // A tag that names no version offers nothing to install; the check says why.
  auto newer = release_is_newer(r.tag_name, current_version);
  // An unreadable tag or running version also leaves status "offline" with the error, and no
  // assets are listed.
  if (!newer.ok()) {
    j["error"] = newer.error();
    return j;
  }
  // latest_version shows the tag text without its leading "v", not the parsed Version.
  j["latest_version"] = version_of_tag(r.tag_name);
  j["has_update"] = *newer;
  j["status"] = *newer ? "update-available" : "up-to-date";
  j["notes"] = text_or_null(r.body);
  j["published_at"] = text_or_null(r.published_at);
  j["release_url"] = text_or_null(r.html_url);
  for (const auto& a : r.assets) {
    Json asset = Json::object();
    asset["name"] = a.name;
    asset["url"] = a.browser_download_url;
    asset["size"] = a.size ? Json(*a.size) : Json(nullptr);
    j["assets"].push_back(std::move(asset));
  }
  return j;
}

asio::awaitable<Result<Json>> check_for_updates(app::CommandContext& ctx) {
  auto& rt = ctx.dispatcher.runtime();
  const std::atomic<bool>* cancel = &rt.stopping();
  // The job is a named local: g++ 12 mishandles closures built inside a co_await expression.
  auto fetch = [source = release_source(), cancel] { return fetch_latest_release(source, cancel); };
  auto latest = co_await runtime::run_blocking(rt.blocking_pool(), std::move(fetch));
  // Fetch errors become part of the JSON answer, so the command returns the update_info JSON even
  // when the server cannot be reached.
  co_return update_info(app::app_info()["version"].get<std::string>(), latest);
}

}  // namespace vellora::commands::update
