/*
 * Looks up a request path by scanning the embedded table in order, Brotli-decompressing a match
 * into a buffer sized by its recorded original size. It also derives a content type from the
 * path's extension and builds the content security policy around the recorded script hash.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include "shell/asset_table.h"

namespace vellora::shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check keeps substr in range, so a path shorter than the suffix is simply no match.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> load_asset(std::string_view path) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = kEmbeddedAssets[i];
    if (path != a.path) continue;
    std::string out(a.original_size, '\0');
    std::size_t size = out.size();
    // A decoder failure or an output length other than the recorded size returns nothing, so a
    // corrupt entry never yields partial bytes.
    if (BrotliDecoderDecompress(a.size, a.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a.original_size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string_view> asset_paths() {
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) paths.emplace_back(kEmbeddedAssets[i].path);
  return paths;
}

std::string_view script_hash() { return kEmbeddedScriptHash; }

// Matching is case-sensitive: "/app.JS" gets "application/octet-stream".
std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".js")) return "text/javascript";
  return "application/octet-stream";
}

std::string content_security_policy() {
  return "default-src 'self'; script-src " + std::string(script_hash()) +
         "; object-src 'none'; img-src 'self' data:";
}

}  // namespace vellora::shell
