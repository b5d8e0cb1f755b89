// A man in the middle for the window journeys: a forwarding proxy on 127.0.0.1 in front of a
// server's port whose GetEndpoints answers name `advertised-url` in every endpoint (its discovery
// answers name the proxy, so a client that follows them comes back through it).
//
//   vellora-tamper-proxy <upstream-port> <advertised-url>
//
// Prints "PORT <n>" once it accepts connections and runs until its standard input closes.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "fault_peer.h"

int main(int argc, char** argv) {
  std::uint16_t upstream = 0;
  const std::string_view port_text = argc == 3 ? argv[1] : "";
  const auto parsed =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), upstream);
  if (argc != 3 || parsed.ec != std::errc{} || upstream == 0) {
    std::cerr << "usage: vellora-tamper-proxy <upstream-port> <advertised-url>\n";
    return 2;
  }
  auto proxy = vellora::opcua::testing::FaultPeer::in_front_of(upstream);
  proxy->set_advertised_url(argv[2]);
  std::cout << "PORT " << proxy->port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
