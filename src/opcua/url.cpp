/*
 * Parses opc.tcp URLs into host, port and path, and formats the server address of a parsed URL.
 * parse_opc_tcp_url matches the scheme without regard to case and rejects spaces, control
 * characters and user info. It then splits the authority from the path at the first '/'. A
 * bracketed host must be an IPv6 address, a host of only digits and dots must be IPv4, and any
 * other host must pass valid_host_name. A port is optional and is checked by parse_port.
 * host_and_port lower-cases the host and puts brackets back around IPv6 addresses.
 */
#include "opcua/url.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>

namespace vellora::opcua {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Letters, digits, '-', '_' and '.' in dot-separated labels of at most 63 characters.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      // A leading dot or two dots in a row give an empty label, so the name is rejected.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  // "plc." ends with an empty label but has more than one character, so it passes.
  return label != 0 || h.size() > 1;  // one trailing dot is allowed, an empty label is not
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<OpcTcpUrl> parse_opc_tcp_url(std::string_view url) {
  constexpr std::string_view scheme = "opc.tcp://";
  if (url.size() <= scheme.size() || !iequals(url.substr(0, scheme.size()), scheme))
    return std::nullopt;
  // This check runs over the whole URL, path included.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  OpcTcpUrl out;
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // "[::1]:4841" gives host "::1", which asio checks as IPv6, and port text "4841".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Any text after ']' that does not start with ':' rejects the URL.
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      // A second colon ends up in the port text, which parse_port then rejects: "h:1:2".
      port_text = authority.substr(colon + 1);
    }
    // Digits and dots only must be a well-formed IPv4 address, not a host name.
    bool numeric = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return c == '.' || (c >= '0' && c <= '9');
    });
    if (numeric) {
      std::error_code ec;
      asio::ip::make_address_v4(std::string(host), ec);
      if (ec) return std::nullopt;
    } else if (!valid_host_name(host)) {
      return std::nullopt;
    }
  }
  // "h:" has an empty port text and fails, while no colon at all keeps the default port.
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  out.host = std::string(host);
  return out;
}

// Only A–Z are lower-cased, and any host containing ':' is bracketed: host "Plc1" with port 4840
// gives "plc1:4840", and host "::1" gives "[::1]:4840".
std::string host_and_port(const OpcTcpUrl& url) {
  std::string host = url.host;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(url.port);
}

}  // namespace vellora::opcua
