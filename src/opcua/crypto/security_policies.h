#pragma once
// The RSA-based security policies behind the channel's SecurityPolicy interface, and the factory
// that the client hands to its channels.
#include <memory>

#include "opcua/crypto/certificate.h"
#include "opcua/crypto/policy_suite.h"
#include "opcua/crypto/rsa.h"
#include "opcua/pki/certificate_store.h"
#include "opcua/security_policy.h"

namespace vellora::opcua::crypto {

// One channel's policy: the suite's algorithms with the client's own certificate and key and the
// server's certificate. `store` keeps certificates the server presents that do not match, and
// trusts the server's as `expected` says once the server has proved itself (trust_server).
Result<std::shared_ptr<SecurityPolicy>> make_rsa_policy(
    const PolicySuite& suite, Certificate own_certificate, RsaKey own_key,
    ByteView server_certificate, std::shared_ptr<const pki::CertificateStore> store,
    pki::ServerExpectation expected = {});

}  // namespace vellora::opcua::crypto

namespace vellora::opcua {

// A SecurityPolicyFactory over an open certificate store: None, or one of the RSA policies with
// the store's own certificate, after the server certificate passed the store's trust check (trust
// on first use per application URI and dialled address, as the store's options say); the
// certificate is kept as trusted only by the policy's trust_server.
SecurityPolicyFactory make_policy_factory(std::shared_ptr<const pki::CertificateStore> store);

// The same for a request alone: opens the request's certificate store, which must already hold the
// client's certificate (the client creates it when it is built), and accepts unknown servers.
Result<std::shared_ptr<SecurityPolicy>> make_security_policy(const SecurityPolicyRequest& request);

}  // namespace vellora::opcua
