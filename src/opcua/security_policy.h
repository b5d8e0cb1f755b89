#pragma once
// The cryptography of one secure channel, seen by the channel as a set of byte operations.
//
// The secure channel frames chunks and decides *when* to sign, encrypt, verify and decrypt (from
// the security mode and the message type); a SecurityPolicy knows *how*. One instance belongs to
// one channel: it holds the client's own certificate and private key and the server's certificate
// for the asymmetric OpenSecureChannel exchange, and derives the symmetric keys of each security
// token.
//
// Asymmetric chunk (OPN), sender side, as the channel builds it:
//   header | channel id | policy uri, local_certificate(), remote_thumbprint() | sequence header |
//   body | padding (when encrypting) | signature
// The channel sizes chunks with asymmetric_send_layout(), signs header..padding with
// asymmetric_sign() and encrypts sequence header..signature with asymmetric_encrypt(). On receipt
// it checks the security header with check_asymmetric_header(), decrypts with asymmetric_decrypt(),
// verifies with asymmetric_verify() and strips the padding by asymmetric_receive_layout().
//
// Symmetric chunks (MSG, CLO) use the keys of one token: derive_keys() once per OpenSecureChannel
// response with the client and server nonces; the client sends with TokenKeys::client and receives
// with TokenKeys::server.
//
// Policy None is the only policy this library builds in (make_none_policy); the others are provided
// through a SecurityPolicyFactory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace vellora::opcua {

inline constexpr std::string_view kSecurityPolicyNoneUri =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

// How a chunk's secured part is laid out for one direction.
struct SecurityLayout {
  // Encryption turns blocks of plain_block_size bytes into blocks of cipher_block_size bytes
  // (equal for symmetric ciphers, larger for RSA). 0 when this direction is not encrypted.
  std::size_t plain_block_size = 0;
  std::size_t cipher_block_size = 0;
  // Bytes of the signature that ends each chunk; 0 when not signed.
  std::size_t signature_size = 0;
  // True when the encrypting key is longer than 2048 bits, so the padding size takes a second byte
  // (ExtraPaddingSize).
  bool extra_padding_byte = false;
};

// The symmetric keys of one direction of one token.
struct SymmetricKeys {
  std::vector<std::uint8_t> signing_key;
  std::vector<std::uint8_t> encrypting_key;
  std::vector<std::uint8_t> iv;
};

// Keys derived for one security token: `client` secures what the client sends, `server` what it
// receives.
struct TokenKeys {
  SymmetricKeys client;
  SymmetricKeys server;
};

class SecurityPolicy {
 public:
  virtual ~SecurityPolicy() = default;

  // The policy URI as written in the asymmetric security header and in endpoint descriptions.
  virtual std::string_view uri() const = 0;

  // ---- Asymmetric (OpenSecureChannel) ----

  // The client's own certificate (DER), sent as SenderCertificate; empty for None (sent as null).
  virtual std::span<const std::uint8_t> local_certificate() const = 0;
  // SHA-1 thumbprint of the server certificate, sent as ReceiverCertificateThumbprint; empty for
  // None.
  virtual std::vector<std::uint8_t> remote_thumbprint() const = 0;
  // Checks the security header of a received OPN: the sender certificate must be the server's and
  // the thumbprint must be the client's own certificate's.
  virtual Result<void> check_asymmetric_header(
      std::span<const std::uint8_t> sender_certificate,
      std::span<const std::uint8_t> receiver_thumbprint) const = 0;
  // Layout of chunks the client sends (encrypted with the server's public key, signed with the
  // client's private key) and of chunks it receives (encrypted with the client's public key, signed
  // with the server's private key).
  virtual SecurityLayout asymmetric_send_layout() const = 0;
  virtual SecurityLayout asymmetric_receive_layout() const = 0;
  // Signs with the client's private key; the result has asymmetric_send_layout().signature_size
  // bytes.
  virtual Result<std::vector<std::uint8_t>> asymmetric_sign(
      std::span<const std::uint8_t> data) const = 0;
  // Verifies a signature of the server's private key.
  virtual Result<void> asymmetric_verify(std::span<const std::uint8_t> data,
                                         std::span<const std::uint8_t> signature) const = 0;
  // Encrypts with the server's public key, block by block (each plain block at most
  // plain_block_size bytes; the last may be shorter, as for encrypted user-token secrets).
  virtual Result<std::vector<std::uint8_t>> asymmetric_encrypt(
      std::span<const std::uint8_t> plain) const = 0;
  // Decrypts with the client's private key.
  virtual Result<std::vector<std::uint8_t>> asymmetric_decrypt(
      std::span<const std::uint8_t> cipher) const = 0;
  // Algorithm URIs for SignatureData (ActivateSession's client signature) and for encrypted
  // user-token secrets; empty for None.
  virtual std::string_view asymmetric_signature_algorithm() const = 0;
  virtual std::string_view asymmetric_encryption_algorithm() const = 0;

  // ---- Symmetric (MSG, CLO) ----

  // Length of the nonces exchanged in OpenSecureChannel (0 for None).
  virtual std::size_t nonce_length() const = 0;
  // A fresh random nonce of nonce_length() bytes.
  virtual Result<std::vector<std::uint8_t>> make_nonce() const = 0;
  virtual Result<TokenKeys> derive_keys(std::span<const std::uint8_t> client_nonce,
                                        std::span<const std::uint8_t> server_nonce) const = 0;
  // Layout of symmetric chunks when encrypting; the channel leaves out encryption (and padding)
  // in Sign mode and everything in None mode.
  virtual SecurityLayout symmetric_layout() const = 0;
  virtual Result<std::vector<std::uint8_t>> symmetric_sign(
      const SymmetricKeys& keys, std::span<const std::uint8_t> data) const = 0;
  virtual Result<void> symmetric_verify(const SymmetricKeys& keys,
                                        std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> signature) const = 0;
  // In place; data.size() is a multiple of the block size.
  virtual Result<void> symmetric_encrypt(const SymmetricKeys& keys,
                                         std::span<std::uint8_t> data) const = 0;
  virtual Result<void> symmetric_decrypt(const SymmetricKeys& keys,
                                         std::span<std::uint8_t> data) const = 0;

  // ---- Trust ----

  // Called once the server has proved itself on this policy's channel (the channel is open and
  // the session's checks of the server passed): keeps its certificate as trusted and pinned to the
  // address dialled. Nothing is kept before, so a certificate that only came in an unsigned answer
  // locks nobody out. A failure ends the session.
  virtual Result<void> trust_server() const { return {}; }
};

// The policy None: no certificates, no signatures, no encryption.
std::shared_ptr<SecurityPolicy> make_none_policy();

// What a factory needs to build the policy of one channel.
struct SecurityPolicyRequest {
  std::string uri;
  // The server certificate (DER) of the chosen endpoint; empty for None.
  std::vector<std::uint8_t> server_certificate;
  // The client's certificate-store directory (its own certificate and private key live there).
  std::string certificate_store;
  // The URL the client dials, whose host and port the server certificate is pinned to (no pin
  // when empty): the saved address, never one the server advertised. And the server's
  // application URI, which the certificate must name (unchecked when absent).
  std::string dialled_url{};
  std::optional<std::string> server_application_uri{};
};

// Makes the policy for a channel, or fails with a text (unknown URI, missing key, bad certificate).
using SecurityPolicyFactory =
    std::function<Result<std::shared_ptr<SecurityPolicy>>(const SecurityPolicyRequest&)>;

// The factory that knows only None; others fail with "unsupported security policy {uri}".
Result<std::shared_ptr<SecurityPolicy>> make_builtin_policy(const SecurityPolicyRequest& request);

}  // namespace vellora::opcua
