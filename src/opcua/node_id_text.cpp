/*
 * Converts node ids, GUIDs and Base64 byte strings between their binary forms and text. The
 * formatters build text with fmt. The parsers are strict: parse_node_id reads an optional "ns="
 * prefix, then a one-letter kind and '='. It hands the value to parse_decimal, parse_guid or
 * base64_decode and returns BadNodeIdInvalid on any mismatch. base64_encode and base64_decode
 * share the kBase64 alphabet, and base64_value is its inverse.
 */
#include "opcua/node_id_text.h"

#include <fmt/format.h>

#include <charconv>

namespace vellora::opcua {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Accepts both cases, so GUID text may be upper or lower case even though format_guid writes lower
// case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole decimal number of digits only (no sign, no blanks) not above `max`.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  // An empty text fails, while leading zeros are accepted, so "007" gives 7.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v at most max*10+9, so it cannot wrap for maxima up to
    // UINT32_MAX. For example, "65536" against 65535 fails at its last digit.
    if (v > max) return std::nullopt;
  }
  return v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching on from after the inserted text keeps a replacement from being matched again, so
  // replacing "%" with "%25" does not loop.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string format_guid(const Guid& g) {
  // The first two bytes of data4 form the fourth group and the remaining six the fifth.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::optional<Guid> parse_guid(std::string_view text) {
  // The length 36 is 32 hexadecimal digits plus the four hyphens, at the fixed positions checked
  // here.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  // The loop skips each hyphen position and reads digit pairs. Every group has an even length, so
  // text[i + 1] stays inside the text and exactly 16 bytes are filled.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Guid g;
  // The first three fields are read big-endian, as written, so a text starting "00112233-" gives
  // data1 0x00112233.
  g.data1 =
      uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // The expression (n + 2) / 3 * 4 is the padded length; for example, 4 bytes take 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // A tail of one byte gives two characters and "==", and a tail of two bytes gives three
  // characters and "=". For example, the bytes 'M','a' encode as "TWE=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for only in the last group. Elsewhere '=' fails base64_value, and so does
    // an '=' in the third place without one in the fourth.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int x = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (x < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(x);
    }
    // Bits below the last whole byte must be zero, so each byte string has one text.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    // Of the 24 bits, a group with one pad keeps two bytes and a group with two pads keeps one.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string format_node_id_identifier(const NodeId& id) {
  // The variant is read by position: 0 is a number, 1 a string, 2 a GUID, and the default branch
  // takes alternative 3, the byte string.
  switch (id.identifier.index()) {
    case 0:
      return fmt::format("i={}", std::get<0>(id.identifier));
    case 1: {
      const String& s = std::get<1>(id.identifier);
      return s.is_null() ? std::string("s=[null]") : "s=" + s.str();
    }
    case 2:
      return "g=" + format_guid(std::get<2>(id.identifier));
    default:
      return "b=" + base64_encode(std::get<3>(id.identifier).bytes());
  }
}

std::string format_node_id(const NodeId& id) {
  if (id.namespace_index == 0) return format_node_id_identifier(id);
  return fmt::format("ns={};{}", id.namespace_index, format_node_id_identifier(id));
}

std::string format_expanded_node_id(const ExpandedNodeId& id) {
  // With an empty namespace URI the node id keeps its own "ns=" form.
  if (!id.namespace_uri.empty()) {
    std::string uri = id.namespace_uri.str();
    // "%" is escaped first, so the "%" of an inserted "%3b" is not escaped again.
    replace_all(uri, "%", "%25");
    replace_all(uri, ";", "%3b");
    return fmt::format("svr={};nsu={};{}", id.server_index, uri,
                       format_node_id_identifier(id.node_id));
  }
  return fmt::format("svr={};{}", id.server_index, format_node_id(id.node_id));
}

UaResult<NodeId> parse_node_id(std::string_view text) {
  const UaError invalid{status::BadNodeIdInvalid, {}};
  std::string_view rest = text;
  uint16_t ns = 0;
  // A namespace is read only from "ns=" with a number up to 65535 closed by ';'. For example,
  // "ns=2;i=5" gives namespace 2, while "ns=70000;i=5" fails.
  if (rest.starts_with("ns=")) {
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return invalid;
    auto n = parse_decimal(rest.substr(3, semi - 3), 65535);
    if (!n) return invalid;
    ns = static_cast<uint16_t>(*n);
    rest.remove_prefix(semi + 1);
  }
  // What remains must be a kind letter, '=' and the value; "i" alone or "x=1" fails.
  if (rest.size() < 2 || rest[1] != '=') return invalid;
  std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      auto n = parse_decimal(value, UINT32_MAX);
      if (!n) return invalid;
      return NodeId(ns, static_cast<uint32_t>(*n));
    }
    case 's':
      // An empty string identifier is refused. Anything after "s=", including ';', is kept as the
      // string.
      if (value.empty()) return invalid;
      return NodeId(ns, String(value));
    case 'g': {
      auto g = parse_guid(value);
      if (!g) return invalid;
      return NodeId(ns, *g);
    }
    case 'b': {
      auto bytes = base64_decode(value);
      if (!bytes) return invalid;
      return NodeId(ns, ByteString(std::move(*bytes)));
    }
    default:
      return invalid;
  }
}

}  // namespace vellora::opcua
