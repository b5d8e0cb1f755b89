#pragma once
// The cryptography of CreateSession and ActivateSession: the client's proof of its certificate,
// the check of the server's proof, and the encrypted password of a user-name identity.
#include <optional>
#include <string>
#include <string_view>

#include "opcua/crypto/bytes.h"
#include "opcua/crypto/policy_suite.h"
#include "opcua/crypto/rsa.h"
#include "runtime/result.h"

namespace vellora::opcua::crypto {

// SignatureData of the session services: an algorithm URI and the signature bytes; both empty
// when the policy signs nothing.
struct SessionSignature {
  std::string algorithm;
  Bytes signature;
};

// ActivateSession's clientSignature: the server's (leaf) certificate followed by the last server
// nonce, signed with the client's private key by the endpoint policy's asymmetric signature.
Result<SessionSignature> make_client_signature(const PolicySuite& endpoint_policy,
                                               const RsaKey& client_key,
                                               ByteView server_certificate, ByteView server_nonce);

// Checks CreateSession's serverSignature over the client certificate followed by the client
// nonce. Nothing to check when the policy is None.
Result<void> verify_server_signature(const PolicySuite& endpoint_policy,
                                     ByteView server_certificate, ByteView client_certificate,
                                     ByteView client_nonce, const SessionSignature& signature);

// The password field of a UserNameIdentityToken and its encryptionAlgorithm.
struct PasswordSecret {
  Bytes data;
  std::optional<std::string> algorithm;  // absent when the password goes in clear

  PasswordSecret() = default;
  PasswordSecret(const PasswordSecret&) = delete;
  PasswordSecret& operator=(const PasswordSecret&) = delete;
  PasswordSecret(PasswordSecret&&) = default;
  PasswordSecret& operator=(PasswordSecret&&) = default;
  ~PasswordSecret() { wipe(data); }
};

// The password secret for a user-name token. The policy is the token policy's
// (`token_policy_uri`) or, when the token names none, the endpoint's. Under None the password
// goes in clear (UTF-8); otherwise the bytes length (4, little-endian) | password | server nonce
// are encrypted with the server certificate's public key by the policy's asymmetric encryption.
Result<PasswordSecret> encrypt_password(std::string_view token_policy_uri,
                                        std::string_view endpoint_policy_uri,
                                        ByteView server_certificate, std::string_view password,
                                        ByteView server_nonce);

// The policy that protects a user token: the token's own when it names one, else the endpoint's.
// Null when the URI is unknown.
const PolicySuite* user_token_policy(std::string_view token_policy_uri,
                                     std::string_view endpoint_policy_uri);

}  // namespace vellora::opcua::crypto
