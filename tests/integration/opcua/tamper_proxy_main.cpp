// A man in the middle for the window journeys: a forwarding proxy on 127.0.0.1 in front of a
// server's port whose GetEndpoints answers name `advertised-url` in every endpoint (its discovery
// answers name the proxy, so a client that follows them comes back through it; an empty
// `advertised-url` leaves the endpoint URLs as they are).
//
//   vellora-tamper-proxy <upstream-port> <advertised-url> [--discovery-urls <url>[,<url>...]]
//                        [--discovery-server <application-uri>]
//
// --discovery-urls: every server of its FindServers answers names these discovery URLs.
// --discovery-server: it answers as a discovery server of that application URI that lists the
// server behind it besides itself: its FindServers answers list itself first (as a
// DiscoveryServer, its own address as discovery URL), and its GetEndpoints answers name it as the
// endpoints' server.
//
// Prints "PORT <n>" once it accepts connections and runs until its standard input closes.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fault_peer.h"

namespace {

using namespace vellora::opcua;

std::vector<String> split_urls(std::string_view text) {
  std::vector<String> urls;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find(',', start), text.size());
    if (end > start) urls.emplace_back(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  return urls;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t upstream = 0;
  const std::string_view port_text = argc >= 3 ? argv[1] : "";
  const auto parsed =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), upstream);
  std::vector<String> discovery_urls;
  std::string discovery_server;
  bool usage = argc < 3 || parsed.ec != std::errc{} || upstream == 0 || argc % 2 == 0;
  for (int i = 3; !usage && i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--discovery-urls")
      discovery_urls = split_urls(argv[i + 1]);
    else if (option == "--discovery-server")
      discovery_server = argv[i + 1];
    else
      usage = true;
  }
  if (usage) {
    std::cerr << "usage: vellora-tamper-proxy <upstream-port> <advertised-url>"
                 " [--discovery-urls <url>[,<url>...]] [--discovery-server <application-uri>]\n";
    return 2;
  }
  // The proxy's own port is known once it listens, after the rewrite is made.
  auto own_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  testing::FaultPeer::Rewrite rewrite;
  if (!discovery_urls.empty() || !discovery_server.empty()) {
    rewrite = [=](std::vector<std::uint8_t> chunk) -> std::optional<std::vector<std::uint8_t>> {
      chunk = testing::rewrite_answer<FindServersResponse>(std::move(chunk), [&](auto& r) {
        if (!discovery_urls.empty())
          for (auto& s : r.servers) s.discovery_urls = discovery_urls;
        if (discovery_server.empty()) return;
        ApplicationDescription self;
        self.application_uri = String(discovery_server);
        self.application_name.text = String("Vellora test discovery server");
        self.application_type = ApplicationType::DiscoveryServer;
        self.discovery_urls = {String("opc.tcp://127.0.0.1:" + std::to_string(own_port->load()))};
        r.servers.insert(r.servers.begin(), std::move(self));
      });
      if (discovery_server.empty()) return chunk;
      return testing::rewrite_answer<GetEndpointsResponse>(std::move(chunk), [&](auto& r) {
        for (auto& e : r.endpoints) {
          e.server.application_uri = String(discovery_server);
          e.server.application_name.text = String("Vellora test discovery server");
          e.server.application_type = ApplicationType::DiscoveryServer;
        }
      });
    };
  }
  auto proxy = testing::FaultPeer::in_front_of(upstream, std::move(rewrite));
  *own_port = proxy->port();
  proxy->set_advertised_url(argv[2]);
  std::cout << "PORT " << proxy->port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
