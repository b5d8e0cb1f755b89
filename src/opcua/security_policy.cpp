/*
 * Implements the built-in policy None and the factory that knows only it. NonePolicy reports empty
 * certificates, thumbprints, layouts, nonces and keys, and accepts any asymmetric security header.
 * Each of its sign, verify, encrypt and decrypt operations fails with the same not_secured error,
 * so a request to protect data under None yields an error instead of unprotected bytes.
 */
#include "opcua/security_policy.h"

#include <fmt/format.h>

namespace vellora::opcua {
namespace {

// The channel never asks None to sign or encrypt; if it did, failing is safer than sending in clear
// what was meant to be protected.
Error not_secured() { return make_error("the security policy None neither signs nor encrypts"); }

class NonePolicy final : public SecurityPolicy {
 public:
  std::string_view uri() const override { return kSecurityPolicyNoneUri; }

  std::span<const std::uint8_t> local_certificate() const override { return {}; }
  std::vector<std::uint8_t> remote_thumbprint() const override { return {}; }
  Result<void> check_asymmetric_header(
      std::span<const std::uint8_t> sender_certificate,
      std::span<const std::uint8_t> receiver_thumbprint) const override {
    // A server answering a None channel has nothing to prove; certificates it sends anyway are
    // ignored.
    (void)sender_certificate;
    (void)receiver_thumbprint;
    return {};
  }
  // All-zero layouts mean no block sizes and no signature; with the mode None, the channel sizes
  // bodies by headers and the sequence header alone.
  SecurityLayout asymmetric_send_layout() const override { return {}; }
  SecurityLayout asymmetric_receive_layout() const override { return {}; }
  Result<std::vector<std::uint8_t>> asymmetric_sign(std::span<const std::uint8_t>) const override {
    return not_secured();
  }
  Result<void> asymmetric_verify(std::span<const std::uint8_t>,
                                 std::span<const std::uint8_t>) const override {
    return not_secured();
  }
  Result<std::vector<std::uint8_t>> asymmetric_encrypt(
      std::span<const std::uint8_t>) const override {
    return not_secured();
  }
  Result<std::vector<std::uint8_t>> asymmetric_decrypt(
      std::span<const std::uint8_t>) const override {
    return not_secured();
  }
  std::string_view asymmetric_signature_algorithm() const override { return {}; }
  std::string_view asymmetric_encryption_algorithm() const override { return {}; }

  // The nonce is empty and its required length is 0, so any server nonce, even an empty one, is
  // long enough.
  std::size_t nonce_length() const override { return 0; }
  Result<std::vector<std::uint8_t>> make_nonce() const override {
    return std::vector<std::uint8_t>{};
  }
  Result<TokenKeys> derive_keys(std::span<const std::uint8_t>,
                                std::span<const std::uint8_t>) const override {
    // These are empty keys; SecureChannel skips derive_keys altogether in mode None.
    return TokenKeys{};
  }
  SecurityLayout symmetric_layout() const override { return {}; }
  Result<std::vector<std::uint8_t>> symmetric_sign(const SymmetricKeys&,
                                                   std::span<const std::uint8_t>) const override {
    return not_secured();
  }
  Result<void> symmetric_verify(const SymmetricKeys&, std::span<const std::uint8_t>,
                                std::span<const std::uint8_t>) const override {
    return not_secured();
  }
  Result<void> symmetric_encrypt(const SymmetricKeys&, std::span<std::uint8_t>) const override {
    return not_secured();
  }
  Result<void> symmetric_decrypt(const SymmetricKeys&, std::span<std::uint8_t>) const override {
    return not_secured();
  }
};

}  // namespace

// Each call makes a new instance, matching one policy per channel.
std::shared_ptr<SecurityPolicy> make_none_policy() { return std::make_shared<NonePolicy>(); }

Result<std::shared_ptr<SecurityPolicy>> make_builtin_policy(const SecurityPolicyRequest& request) {
  // The URI must match exactly; any other URI, including an empty one, fails with its text.
  if (request.uri == kSecurityPolicyNoneUri) return make_none_policy();
  return make_error(fmt::format("unsupported security policy {}", request.uri));
}

}  // namespace vellora::opcua
