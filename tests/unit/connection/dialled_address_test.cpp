/*
 * Checks commands::dialled_address against a table of asked URLs and endpoint URLs. Each case
 * fills only url and endpoint_url of an app::ConnectionRecord and compares the address returned.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/connection/client.h"

using namespace vellora;

// The host and port dialled are always those of the address asked (`url`); an endpoint URL from
// the server's answer contributes only its path.
TEST(DialledAddress, HostAndPortOfTheAddressAsked) {
  // The expected results add port 4840 when the asked URL names none, and keep the brackets of an
  // IPv6 host. An empty or "[null]" endpoint URL falls back to the asked URL's own path.
  const struct {
    const char* what;
    std::string url, endpoint_url, dialled;
  } cases[] = {
      {"the endpoint names the address asked", "opc.tcp://127.0.0.1:48400/",
       "opc.tcp://127.0.0.1:48400/UA/Server", "opc.tcp://127.0.0.1:48400/UA/Server"},
      {"the endpoint names another port", "opc.tcp://127.0.0.1:48400",
       "opc.tcp://127.0.0.1:48401/UA/Server", "opc.tcp://127.0.0.1:48400/UA/Server"},
      {"the endpoint names another host", "opc.tcp://plc.local:4840/",
       "opc.tcp://impostor:4840", "opc.tcp://plc.local:4840"},
      {"the address asked has no port", "opc.tcp://plc", "opc.tcp://impostor:4841/x",
       "opc.tcp://plc:4840/x"},
      {"an IPv6 address asked", "opc.tcp://[::1]:4841/", "opc.tcp://localhost:4841/",
       "opc.tcp://[::1]:4841/"},
      {"no endpoint URL: the path asked", "opc.tcp://plc:4841/UA", "", "opc.tcp://plc:4841/UA"},
      {"an endpoint URL that is none", "opc.tcp://plc:4841/UA", "[null]", "opc.tcp://plc:4841/UA"},
      {"an address asked that is none is left to fail as it is", "http://plc:4841",
       "opc.tcp://impostor:4841", "http://plc:4841"},
  };
  for (const auto& c : cases) {
    // All expectations share one source line in this loop, so the trace labels a failure with the
    // case's description.
    SCOPED_TRACE(c.what);
    app::ConnectionRecord r;
    r.url = c.url;
    r.endpoint_url = c.endpoint_url;
    EXPECT_EQ(commands::dialled_address(r), c.dialled);
  }
}
