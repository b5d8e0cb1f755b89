#pragma once
// opc.tcp URLs: "opc.tcp://" host [":" port] [path], the host a name, an IPv4 address or a
// bracketed IPv6 address; the port defaults to 4840.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::opcua {

inline constexpr std::uint16_t kDefaultOpcTcpPort = 4840;

struct OpcTcpUrl {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = kDefaultOpcTcpPort;
  std::string path;  // "" or beginning with "/"
};

// Nothing when the text is not an opc.tcp URL that can be connected to.
std::optional<OpcTcpUrl> parse_opc_tcp_url(std::string_view url);

// The server address of a URL, "host:port" ("[host]:port" for an IPv6 address), the host in lower
// case.
std::string host_and_port(const OpcTcpUrl& url);

}  // namespace vellora::opcua
