#pragma once
// Application certificates shared by the tests of one binary.
#include "opcua/pki/certificate_store.h"

namespace vellora::opcua::crypto::test {

inline pki::OwnCertificate make_certificate(const std::string& uri, int bits = 2048,
                                            int years = 5) {
  return pki::create_application_certificate({"Test Server", uri}, "localhost", bits, years)
      .value();
}

inline const pki::OwnCertificate& client_certificate() {
  static const auto c = make_certificate("urn:vellora:client");
  return c;
}
inline const pki::OwnCertificate& server_certificate() {
  static const auto c = make_certificate("urn:test:server");
  return c;
}
// A server key longer than 2048 bits, so that chunks encrypted for it carry the extra padding byte.
inline const pki::OwnCertificate& large_server_certificate() {
  static const auto c = make_certificate("urn:test:large-server", 3072);
  return c;
}

}  // namespace vellora::opcua::crypto::test
