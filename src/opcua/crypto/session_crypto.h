#pragma once
// The cryptography of CreateSession and ActivateSession, over the channel's security policy: the
// client's proof of its certificate, the check of the server's proof, and the encrypted password
// of a user-name identity.
#include <optional>
#include <string>
#include <string_view>

#include "opcua/crypto/bytes.h"
#include "opcua/security_policy.h"
#include "runtime/result.h"

namespace vellora::opcua::crypto {

// SignatureData of the session services: an algorithm URI and the signature bytes; both empty
// when the policy signs nothing.
struct SessionSignature {
  std::string algorithm;
  Bytes signature;
};

// ActivateSession's clientSignature: the server's certificate (its leaf, when it is a chain)
// followed by the last server nonce, signed with the client's key by the endpoint's policy.
Result<SessionSignature> make_client_signature(const SecurityPolicy& endpoint_policy,
                                               ByteView server_certificate, ByteView server_nonce);

// Checks CreateSession's serverSignature over the client certificate followed by the client
// nonce: the algorithm must be the policy's and the server's key must verify it.
Result<void> verify_server_signature(const SecurityPolicy& endpoint_policy,
                                     ByteView client_certificate, ByteView client_nonce,
                                     const SessionSignature& signature);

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

// Which policy protects a user-name password: nothing when it may travel as it is, which is only
// inside a channel that encrypts (`channel_encrypts`, the mode SignAndEncrypt) under a token
// policy of None; else the token policy's URI, or the channel's when the token names none.
// Fails when the password would go unencrypted on a channel that does not encrypt: a token policy
// of None there, or no policy at all.
Result<std::optional<std::string>> password_protection(bool channel_encrypts,
                                                       std::string_view channel_policy_uri,
                                                       std::string_view token_policy_uri);

// The password secret under `token_policy`, the policy that protects the token (the token
// policy's own, or the endpoint's when the token names none). Under None the password goes in
// clear (UTF-8); otherwise length (4 bytes, little-endian) | password | server nonce, encrypted
// with the server certificate's key by the policy's asymmetric encryption.
Result<PasswordSecret> encrypt_password(const SecurityPolicy& token_policy,
                                        std::string_view password, ByteView server_nonce);

}  // namespace vellora::opcua::crypto
