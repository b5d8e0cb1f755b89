#include "opcua/crypto/session_crypto.h"

#include <fmt/format.h>

#include "opcua/crypto/certificate.h"

namespace vellora::opcua::crypto {

namespace {

// The leaf of a certificate or of a chain sent back to back.
Result<Certificate> leaf_of(ByteView certificate) {
  auto chain = VL_TRY(Certificate::chain_from_der(certificate));
  return std::move(chain.front());
}

}  // namespace

Result<SessionSignature> make_client_signature(const PolicySuite& policy, const RsaKey& client_key,
                                               ByteView server_certificate, ByteView server_nonce) {
  if (!policy.secure) return SessionSignature{};
  Certificate leaf = VL_TRY(leaf_of(server_certificate));
  Bytes data = leaf.der();
  append(data, server_nonce);
  Bytes sig = VL_TRY(rsa_sign(client_key, policy.asymmetric_signature, data));
  return SessionSignature{std::string(policy.asymmetric_signature_uri), std::move(sig)};
}

Result<void> verify_server_signature(const PolicySuite& policy, ByteView server_certificate,
                                     ByteView client_certificate, ByteView client_nonce,
                                     const SessionSignature& signature) {
  if (!policy.secure) return {};
  if (signature.signature.empty()) return make_error("the server sent no signature");
  if (signature.algorithm != policy.asymmetric_signature_uri)
    return make_error(fmt::format("the server signed with '{}' instead of '{}'",
                                  signature.algorithm, policy.asymmetric_signature_uri));
  Certificate leaf = VL_TRY(leaf_of(server_certificate));
  RsaKey key = VL_TRY(leaf.public_key());
  Bytes data(client_certificate.begin(), client_certificate.end());
  append(data, client_nonce);
  if (!rsa_verify(key, policy.asymmetric_signature, data, signature.signature))
    return make_error("the server's signature does not verify");
  return {};
}

const PolicySuite* user_token_policy(std::string_view token_policy_uri,
                                     std::string_view endpoint_policy_uri) {
  return find_policy(token_policy_uri.empty() ? endpoint_policy_uri : token_policy_uri);
}

Result<PasswordSecret> encrypt_password(std::string_view token_policy_uri,
                                        std::string_view endpoint_policy_uri,
                                        ByteView server_certificate, std::string_view password,
                                        ByteView server_nonce) {
  const PolicySuite* policy = user_token_policy(token_policy_uri, endpoint_policy_uri);
  if (policy == nullptr)
    return make_error(
        fmt::format("unsupported security policy for the user token: {}",
                    token_policy_uri.empty() ? endpoint_policy_uri : token_policy_uri));
  PasswordSecret secret;
  if (!policy->secure) {
    append(secret.data, as_bytes(password));
    return secret;
  }
  if (server_certificate.empty())
    return make_error("the endpoint has no server certificate to encrypt the password with");
  Certificate leaf = VL_TRY(leaf_of(server_certificate));
  RsaKey key = VL_TRY(leaf.public_key());
  const std::size_t length = password.size() + server_nonce.size();
  if (length > 0xFFFFFFFFu) return make_error("password too long");
  Bytes plain;
  plain.reserve(4 + length);
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  append(plain, as_bytes(password));
  append(plain, server_nonce);
  auto encrypted = rsa_encrypt(key, policy->asymmetric_encryption, plain);
  wipe(plain);
  if (!encrypted) return std::move(encrypted).take_error();
  secret.data = std::move(encrypted).value();
  secret.algorithm = std::string(policy->asymmetric_encryption_uri);
  return secret;
}

}  // namespace vellora::opcua::crypto
