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
// server's certificate. `store` keeps certificates the server presents that do not match.
Result<std::shared_ptr<SecurityPolicy>> make_rsa_policy(
    const PolicySuite& suite, Certificate own_certificate, RsaKey own_key,
    ByteView server_certificate, std::shared_ptr<const pki::CertificateStore> store);

}  // namespace vellora::opcua::crypto

namespace vellora::opcua {

// The SecurityPolicyFactory of the client: None, or one of the RSA policies with the own
// certificate from the request's certificate store, after the server certificate passed the
// store's trust check (trust on first use per application URI).
Result<std::shared_ptr<SecurityPolicy>> make_security_policy(const SecurityPolicyRequest& request);

}  // namespace vellora::opcua
