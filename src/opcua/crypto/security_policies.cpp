/*
 * Puts the RSA security policy suites behind the channel's SecurityPolicy interface and builds
 * them from a certificate store. RsaPolicy pairs the client's certificate and private key with the
 * server's certificate and public key. Sending encrypts for the server and signs with the client's
 * key, and receiving does the reverse; symmetric work uses AES-CBC with keys derived from both
 * nonces. policy_from_store finds the suite by URI and checks the server certificate against the
 * store, then make_rsa_policy checks the keys and their lengths. The certificate is trusted only
 * later, when the channel calls trust_server.
 */
#include "opcua/crypto/security_policies.h"

#include <fmt/format.h>

#include "opcua/url.h"

namespace vellora::opcua::crypto {

namespace {

// All state is fixed at construction and every method is const; the client's thumbprint is
// computed once, so each header check compares against a stored value.
class RsaPolicy final : public SecurityPolicy {
 public:
  RsaPolicy(const PolicySuite& suite, Certificate own_cert, RsaKey own_key, Certificate server_cert,
            RsaKey server_key, std::shared_ptr<const pki::CertificateStore> store, Bytes presented,
            pki::ServerExpectation expected)
      : suite_(suite),
        own_cert_(std::move(own_cert)),
        own_key_(std::move(own_key)),
        server_cert_(std::move(server_cert)),
        server_key_(std::move(server_key)),
        own_thumbprint_(own_cert_.thumbprint()),
        store_(std::move(store)),
        presented_(std::move(presented)),
        expected_(std::move(expected)) {
    // presented_ holds the policy's own copy of the certificate bytes; the view is dropped so that
    // expected_ keeps no pointer into memory the policy does not own.
    expected_.endpoint_certificate = {};  // a view into the caller's bytes
  }

  std::string_view uri() const override { return suite_.uri; }

  std::span<const std::uint8_t> local_certificate() const override { return own_cert_.der(); }
  std::vector<std::uint8_t> remote_thumbprint() const override { return server_cert_.thumbprint(); }

  Result<void> check_asymmetric_header(
      std::span<const std::uint8_t> sender_certificate,
      std::span<const std::uint8_t> receiver_thumbprint) const override {
    // Only the leaf of the sender's chain is compared, byte for byte, with the endpoint
    // certificate; a chain that fails to parse is treated as a mismatch.
    auto chain = Certificate::chain_from_der(sender_certificate);
    if (!chain || chain->front().der() != server_cert_.der()) {
      // The store keeps it under rejected/ and words the refusal.
      if (store_) {
        // The expectation names the endpoint certificate, so the store judges the presented one
        // against it; if the store raises no refusal, the generic error below is still returned.
        if (auto refusal = store_->check_server_certificate(
                sender_certificate, {.endpoint_certificate = server_cert_.der()}))
          return make_error(refusal->message);
      }
      return make_error("the server answered with a certificate other than the endpoint's");
    }
    // Constant-time comparison with the thumbprint of the client's certificate taken at
    // construction.
    if (!equal_constant_time(receiver_thumbprint, own_thumbprint_))
      return make_error("the server encrypted for a certificate other than the client's");
    return {};
  }

  SecurityLayout asymmetric_send_layout() const override {
    // Example: a 2048-bit server key with OAEP-SHA1 gives 214 plaintext bytes per 256-byte cipher
    // block, and the signature is as long as the client's modulus.
    return layout(server_key_.size(), own_key_.size());
  }
  SecurityLayout asymmetric_receive_layout() const override {
    return layout(own_key_.size(), server_key_.size());
  }

  Result<std::vector<std::uint8_t>> asymmetric_sign(
      std::span<const std::uint8_t> data) const override {
    return rsa_sign(own_key_, suite_.asymmetric_signature, data);
  }
  Result<void> asymmetric_verify(std::span<const std::uint8_t> data,
                                 std::span<const std::uint8_t> signature) const override {
    if (!rsa_verify(server_key_, suite_.asymmetric_signature, data, signature))
      return make_error("the signature of the server's OpenSecureChannel message does not verify");
    return {};
  }
  Result<std::vector<std::uint8_t>> asymmetric_encrypt(
      std::span<const std::uint8_t> plain) const override {
    return rsa_encrypt(server_key_, suite_.asymmetric_encryption, plain);
  }
  Result<std::vector<std::uint8_t>> asymmetric_decrypt(
      std::span<const std::uint8_t> cipher) const override {
    return rsa_decrypt(own_key_, suite_.asymmetric_encryption, cipher);
  }
  std::string_view asymmetric_signature_algorithm() const override {
    return suite_.asymmetric_signature_uri;
  }
  std::string_view asymmetric_encryption_algorithm() const override {
    return suite_.asymmetric_encryption_uri;
  }

  std::size_t nonce_length() const override { return suite_.nonce_length; }
  Result<std::vector<std::uint8_t>> make_nonce() const override {
    return random_bytes(suite_.nonce_length);
  }
  // The derived keys depend on both nonces, so each side must send exactly the suite's nonce
  // length.
  Result<TokenKeys> derive_keys(std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce) const override {
    // Short nonces would make weak keys; the standard fixes their length per policy.
    if (client_nonce.size() != suite_.nonce_length || server_nonce.size() != suite_.nonce_length)
      return make_error(fmt::format("nonces of {} and {} bytes where {} are required",
                                    client_nonce.size(), server_nonce.size(), suite_.nonce_length));
    return derive_channel_keys(suite_, client_nonce, server_nonce);
  }
  SecurityLayout symmetric_layout() const override {
    // AES blocks of 16 bytes on both the plaintext and the ciphertext side, the suite's symmetric
    // signature length, and no extra padding byte.
    return {aes_block_size, aes_block_size, suite_.symmetric_signature_size(), false};
  }
  Result<std::vector<std::uint8_t>> symmetric_sign(
      const SymmetricKeys& keys, std::span<const std::uint8_t> data) const override {
    return crypto::symmetric_sign(suite_, keys, data);
  }
  Result<void> symmetric_verify(const SymmetricKeys& keys, std::span<const std::uint8_t> data,
                                std::span<const std::uint8_t> signature) const override {
    if (!crypto::symmetric_verify(suite_, keys, data, signature))
      return make_error("the signature of a message chunk does not verify");
    return {};
  }
  Result<void> symmetric_encrypt(const SymmetricKeys& keys,
                                 std::span<std::uint8_t> data) const override {
    // data must already be a whole number of 16-byte blocks, since aes_cbc_in_place refuses
    // anything else; the same key and IV serve both directions of the call.
    return aes_cbc_in_place(true, keys.encrypting_key, keys.iv, data);
  }
  Result<void> symmetric_decrypt(const SymmetricKeys& keys,
                                 std::span<std::uint8_t> data) const override {
    return aes_cbc_in_place(false, keys.encrypting_key, keys.iv, data);
  }

  Result<void> trust_server() const override {
    // Without a store there is nothing to record, and the server counts as accepted.
    if (!store_) return {};
    if (auto refusal = store_->trust_server_certificate(presented_, expected_))
      return make_error(refusal->message);
    return {};
  }

 private:
  // Encrypted with the receiver's key, signed with the sender's.
  SecurityLayout layout(std::size_t encrypting_key_size, std::size_t signing_key_size) const {
    // The plaintext block follows the receiving key's size and the suite's padding, the cipher
    // block is that key's modulus, and the signature is as long as the sending key's modulus.
    return {rsa_plaintext_block_size(suite_.asymmetric_encryption, encrypting_key_size),
            encrypting_key_size, signing_key_size, needs_extra_padding_byte(encrypting_key_size)};
  }

  // A reference to the caller's suite, so that suite must outlive the policy.
  const PolicySuite& suite_;
  Certificate own_cert_;
  RsaKey own_key_;
  Certificate server_cert_;
  RsaKey server_key_;
  Bytes own_thumbprint_;
  std::shared_ptr<const pki::CertificateStore> store_;
  // The certificate as the endpoint gave it and what it was checked against, for trust_server.
  Bytes presented_;
  pki::ServerExpectation expected_;
};

}  // namespace

Result<std::shared_ptr<SecurityPolicy>> make_rsa_policy(
    const PolicySuite& suite, Certificate own_certificate, RsaKey own_key,
    ByteView server_certificate, std::shared_ptr<const pki::CertificateStore> store,
    pki::ServerExpectation expected) {
  // The None suite has no asymmetric algorithms, so it never reaches RsaPolicy.
  if (!suite.secure) return make_error("the policy None has no keys");
  if (own_certificate.empty() || !own_key.has_private())
    return make_error("the client has no certificate and private key");
  if (server_certificate.empty())
    return make_error(fmt::format("the endpoint of {} has no server certificate", suite.name));
  // The endpoint may send a whole chain; its first certificate is the server's own and supplies
  // the key.
  auto chain = Certificate::chain_from_der(server_certificate);
  if (!chain) return make_error(fmt::format("server certificate: {}", chain.error()));
  Certificate server = std::move(chain->front());
  RsaKey server_key = VL_TRY(server.public_key());
  // Keys outside the policy's bounds are refused: a short one is within an attacker's reach.
  const std::size_t bits = server_key.size() * 8;
  if (bits < suite.min_key_bits || bits > suite.max_key_bits)
    return make_error(fmt::format("the server's key has {} bits; {} takes keys of {} to {} bits",
                                  bits, suite.name, suite.min_key_bits, suite.max_key_bits));
  // The full presented bytes, chain included, are copied so that trust_server can hand them to the
  // store after the caller's buffer is gone.
  return std::shared_ptr<SecurityPolicy>(std::make_shared<RsaPolicy>(
      suite, std::move(own_certificate), std::move(own_key), std::move(server),
      std::move(server_key), std::move(store),
      Bytes(server_certificate.begin(), server_certificate.end()), std::move(expected)));
}

}  // namespace vellora::opcua::crypto

namespace vellora::opcua {

namespace {

Result<std::shared_ptr<SecurityPolicy>> policy_from_store(
    const SecurityPolicyRequest& request, std::shared_ptr<const pki::CertificateStore> store) {
  // An unknown URI is an error, not a fallback to None.
  const crypto::PolicySuite* suite = crypto::find_policy(request.uri);
  if (suite == nullptr)
    return make_error(fmt::format("unsupported security policy {}", request.uri));
  // None needs neither the store's keys nor a server certificate.
  if (!suite->secure) return make_none_policy();
  pki::ServerExpectation expected;
  expected.application_uri = request.server_application_uri;
  // If the dialled URL does not parse, the expectation carries no address.
  if (auto url = parse_opc_tcp_url(request.dialled_url)) expected.address = host_and_port(*url);
  // Only checked here: the certificate is trusted once the server has proved that it holds its
  // key (SecurityPolicy::trust_server).
  if (auto refusal = store->check_server_certificate(request.server_certificate, expected))
    return make_error(refusal->message);
  // The client's own certificate and key come from the store; if either is missing,
  // make_rsa_policy refuses them.
  crypto::Certificate own = store->own_certificate();
  crypto::RsaKey key = store->own_private_key();
  return crypto::make_rsa_policy(*suite, std::move(own), std::move(key), request.server_certificate,
                                 std::move(store), std::move(expected));
}

}  // namespace

SecurityPolicyFactory make_policy_factory(std::shared_ptr<const pki::CertificateStore> store) {
  // The lambda holds a share of the store, which keeps the store alive as long as the factory.
  return [store = std::move(store)](const SecurityPolicyRequest& request) {
    return policy_from_store(request, store);
  };
}

Result<std::shared_ptr<SecurityPolicy>> make_security_policy(const SecurityPolicyRequest& request) {
  // None is answered without opening any store.
  if (request.uri == kSecurityPolicyNoneUri) return make_none_policy();
  // The store is opened without creating an own certificate, so a store that lacks one makes the
  // later policy creation fail.
  auto store = VL_TRY(pki::CertificateStore::open(request.certificate_store, {},
                                                  {.create_own_certificate = false}));
  return policy_from_store(request, std::move(store));
}

}  // namespace vellora::opcua
