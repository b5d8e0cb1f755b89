#pragma once
// An X.509 certificate as the secure channel and the certificate store see it: its DER bytes,
// thumbprint, public key, application URI and validity.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opcua/crypto/bytes.h"
#include "opcua/crypto/rsa.h"
#include "runtime/result.h"

typedef struct x509_st X509;

namespace vellora::opcua::crypto {

class Certificate {
 public:
  Certificate() = default;

  // One DER certificate. Trailing bytes are refused.
  static Result<Certificate> from_der(ByteView der);
  // A chain as servers send it: DER certificates back to back, the leaf first.
  static Result<std::vector<Certificate>> chain_from_der(ByteView der);
  static Result<Certificate> from_pem(std::string_view pem);
  // Takes ownership of `cert`.
  static Result<Certificate> from_x509(X509* cert);

  bool empty() const { return !x509_; }
  const Bytes& der() const { return der_; }
  // SHA-1 of the DER bytes.
  Bytes thumbprint() const;
  std::string thumbprint_hex() const;
  Result<RsaKey> public_key() const;
  // The uniformResourceIdentifier of the subject alternative name, if any.
  std::optional<std::string> application_uri() const;
  std::vector<std::string> dns_names() const;
  std::string subject_common_name() const;
  std::string subject_text() const;  // one-line distinguished name, for messages
  bool is_self_issued() const;
  // Whether `issuer`'s public key verifies this certificate's signature.
  bool signed_by(const Certificate& issuer) const;
  // Whether `at` lies inside notBefore..notAfter.
  bool valid_at(std::chrono::system_clock::time_point at) const;
  X509* get() const { return x509_.get(); }

 private:
  std::shared_ptr<X509> x509_;
  Bytes der_;
};

std::string to_hex(ByteView bytes);  // upper-case, no separators

// Whether two certificates, each possibly followed by its issuers, have the same leaf. False when
// either is empty or does not parse.
bool same_leaf_certificate(ByteView a, ByteView b);

}  // namespace vellora::opcua::crypto
