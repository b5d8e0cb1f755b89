/*
 * Handles the cryptography of creating and activating a session. The client signs the server's
 * certificate plus the server's nonce, and checks the server's signature over the client's
 * certificate plus the client's nonce. It also chooses how a password is protected and encrypts
 * it. All asymmetric work goes through the channel's SecurityPolicy; under None, signing and
 * verifying do nothing and the password stays plain.
 */
#include "opcua/crypto/session_crypto.h"

#include <fmt/format.h>

#include "opcua/crypto/certificate.h"

namespace vellora::opcua::crypto {

Result<SessionSignature> make_client_signature(const SecurityPolicy& policy,
                                               ByteView server_certificate, ByteView server_nonce) {
  if (policy.uri() == kSecurityPolicyNoneUri) return SessionSignature{};
  // Only the leaf's DER is signed, even when the server sent a whole chain.
  auto chain = VL_TRY(Certificate::chain_from_der(server_certificate));
  Bytes data = chain.front().der();
  append(data, server_nonce);
  Bytes sig = VL_TRY(policy.asymmetric_sign(data));
  return SessionSignature{std::string(policy.asymmetric_signature_algorithm()), std::move(sig)};
}

Result<void> verify_server_signature(const SecurityPolicy& policy, ByteView client_certificate,
                                     ByteView client_nonce, const SessionSignature& signature) {
  if (policy.uri() == kSecurityPolicyNoneUri) return {};
  if (signature.signature.empty()) return make_error("the server sent no signature");
  // The algorithm URI must match exactly; a server that signed with another algorithm is refused
  // before any verification.
  if (signature.algorithm != policy.asymmetric_signature_algorithm())
    return make_error(fmt::format("the server signed with '{}' instead of '{}'",
                                  signature.algorithm, policy.asymmetric_signature_algorithm()));
  // The client certificate bytes are used as given, without parsing them as a chain.
  Bytes data(client_certificate.begin(), client_certificate.end());
  append(data, client_nonce);
  return policy.asymmetric_verify(data, signature.signature);
}

Result<std::optional<std::string>> password_protection(bool channel_encrypts,
                                                       std::string_view channel_policy_uri,
                                                       std::string_view token_policy_uri) {
  const bool token_none = token_policy_uri == kSecurityPolicyNoneUri;
  using Protection = std::optional<std::string>;
  // A token policy other than None wins whatever the channel. An empty token policy falls back to
  // a channel policy other than None. A None token policy over a channel that does not encrypt, or
  // an empty one over a None or empty channel policy, ends in the error below.
  if (!token_policy_uri.empty() && !token_none) return Protection(token_policy_uri);
  // A token policy of None asks for the password as it is, which only a channel that encrypts
  // may carry; the server would not read it encrypted under another policy either.
  if (token_none && channel_encrypts) return Protection();
  if (!token_none && channel_policy_uri != kSecurityPolicyNoneUri && !channel_policy_uri.empty())
    return Protection(channel_policy_uri);
  return make_error(
      "the endpoint would take the password unencrypted over a channel that does not encrypt; "
      "use an endpoint with the security mode SignAndEncrypt");
}

Result<PasswordSecret> encrypt_password(const SecurityPolicy& policy, std::string_view password,
                                        ByteView server_nonce) {
  PasswordSecret secret;
  if (policy.uri() == kSecurityPolicyNoneUri) {
    append(secret.data, as_bytes(password));
    return secret;
  }
  const std::size_t length = password.size() + server_nonce.size();
  if (length > 0xFFFFFFFFu) return make_error("password too long");
  Bytes plain;
  plain.reserve(4 + length);
  // The length of password plus nonce, as 4 bytes with the lowest first. Example: an 8-byte
  // password and a 32-byte nonce give 40, written as 28 00 00 00.
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  append(plain, as_bytes(password));
  append(plain, server_nonce);
  auto encrypted = policy.asymmetric_encrypt(plain);
  // The plaintext is wiped before the result is examined, so it is erased whether or not
  // encryption succeeded.
  wipe(plain);
  if (!encrypted) return std::move(encrypted).take_error();
  secret.data = std::move(encrypted).value();
  secret.algorithm = std::string(policy.asymmetric_encryption_algorithm());
  return secret;
}

}  // namespace vellora::opcua::crypto
