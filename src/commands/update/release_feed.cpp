#include "commands/update/release_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>

#include "app/args.h"
#include "app/trim.h"
#include "commands/update/https_get.h"
#include "runtime/blocking.h"

namespace vellora::commands::update {

using app::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLatestPath = "/api/v1/repos/Ombrix/Vellora/releases/latest";
constexpr auto kFeedTimeout = 10s;
// A release answer is a few kilobytes; a server that sends without end is stopped here.
constexpr std::size_t kMaxFeedBytes = 16u << 20;

// Required members come first, so a missing optional member is only reported once all required
// ones were found.
constexpr std::string_view kReleaseFields[] = {"tag_name", "body", "html_url", "published_at",
                                               "assets"};
constexpr std::size_t kReleaseRequired = 1;
constexpr std::string_view kAssetFields[] = {"name", "browser_download_url", "size"};
constexpr std::size_t kAssetRequired = 2;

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
  T value{};
  if (auto err = take(reader(v), value)) return err;
  into = std::move(value);
  return std::nullopt;
}

// read_record's answer with the absence of an optional member forgiven.
std::optional<std::string> record_error(std::optional<std::string> err,
                                        std::span<const std::string_view> fields,
                                        std::size_t required) {
  if (!err) return err;
  for (std::size_t i = required; i < fields.size(); ++i)
    if (*err == app::reader_text::missing_field(fields[i])) return std::nullopt;
  return err;
}

std::optional<std::string> read_asset(const app::JsonDoc& doc, const std::string& pointer,
                                      const Json& v, GiteaAsset& asset) {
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
  return what.starts_with("[json.") && close != std::string::npos ? what.substr(close + 2) : what;
}

class FeedReceiver : public HttpsReceiver {
 public:
  bool on_answer(long status, std::optional<std::uint64_t>) override {
    status_ = status;
    // No release: nothing else of the answer matters.
    return status != 404;
  }
  bool on_body(std::string_view piece) override {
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

std::uint64_t version_part(std::string_view part) {
  part = app::trim_white_space(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

struct SplitVersion {
  std::vector<std::uint64_t> numbers;
  bool pre_release = false;
};

SplitVersion split_version(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash + 1 == text.size())
    return {parse_version(text), false};
  return {parse_version(text.substr(0, dash)), true};
}

}  // namespace

Result<GiteaRelease> parse_release(std::string_view json) {
  const auto doc = app::JsonDoc::parse(json);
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
  if (auto e = record_error(std::move(err), kReleaseFields, kReleaseRequired)) return Error{*e};
  return release;
}

Result<std::optional<GiteaRelease>> fetch_latest_release(const ReleaseSource& source,
                                                         const std::atomic<bool>* cancel) {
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
      if (answer.too_large())
        return unexpected(fmt::format("the answer is larger than {} MiB", kMaxFeedBytes >> 20));
      return std::optional<GiteaRelease>{};  // 404: no release published
    case HttpsOutcome::Kind::Done:
      break;
  }
  auto release = parse_release(answer.body());
  if (!release.ok())
    return unexpected(fmt::format("error decoding response body: {}", release.error()));
  return std::optional<GiteaRelease>(std::move(release).value());
}

std::vector<std::uint64_t> parse_version(std::string_view core) {
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const auto dot = core.find('.');
    numbers.push_back(version_part(core.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return numbers;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  auto l = split_version(latest);
  auto c = split_version(current);
  const auto n = std::max(l.numbers.size(), c.numbers.size());
  l.numbers.resize(n, 0);
  c.numbers.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (l.numbers[i] != c.numbers[i]) return l.numbers[i] > c.numbers[i];
  return !l.pre_release && c.pre_release;
}

std::string version_of_tag(std::string_view tag) {
  const auto start = tag.find_first_not_of('v');
  return std::string(start == std::string_view::npos ? std::string_view{} : tag.substr(start));
}

Json update_info(std::string_view current_version,
                 const Result<std::optional<GiteaRelease>>& latest) {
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
  const std::string version = version_of_tag(r.tag_name);
  const bool newer = is_newer_version(version, current_version);
  j["latest_version"] = version;
  j["has_update"] = newer;
  j["status"] = newer ? "update-available" : "up-to-date";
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
  co_return update_info(app::app_info()["version"].get<std::string>(), latest);
}

}  // namespace vellora::commands::update
