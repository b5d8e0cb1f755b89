#pragma once
// The client's certificate store in a directory that other tools can read:
//   own/certs/client_cert.der     the client's application instance certificate (DER)
//   own/private/client_key.pem    its private key (PKCS#8 PEM)
//   trusted/certs/*.der           server certificates the client trusts
//   rejected/certs/*.der          server certificates it refused, for the user to inspect
//   pinned/<host>_<port>.der      the certificate trusted for each server address
// Its folders are made 0700 and its files 0600, whatever the umask: the user's alone.
// Trust is decided on first use, per server application URI and per server address: an unknown
// server is trusted and its certificate kept and pinned to the address it was reached at, once it
// has proved that it holds the certificate's key; a server that later shows another certificate
// under a URI already trusted, or at an address already pinned, is refused until the user removes
// the trusted or pinned file. rejected/ keeps only the latest refusals, each of a size that a
// certificate can reasonably have.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "opcua/crypto/bytes.h"
#include "opcua/crypto/certificate.h"
#include "opcua/crypto/rsa.h"
#include "runtime/result.h"

namespace vellora::opcua::pki {

struct ApplicationIdentity {
  std::string application_name = "Vellora";
  std::string application_uri = "urn:vellora:client";
};

struct StoreOptions {
  // Create the client's certificate and key when they are missing (or unusable).
  bool create_own_certificate = true;
  // Trust a server certificate that is not known yet (and keep it as trusted).
  bool accept_unknown_servers = true;
};

// Why a server certificate was refused: an OPC UA status code and a text for the user.
struct TrustRefusal {
  std::uint32_t status;
  std::string message;
};

// What a server certificate is checked against besides the store's own trust.
struct ServerExpectation {
  // The certificate the endpoint advertised; the presented one must be it (unchecked when empty).
  crypto::ByteView endpoint_certificate{};
  // The server's address as "host:port"; a certificate once trusted there is the one expected
  // there (no pin when empty).
  std::string address{};
  // The application URI the endpoint names; the certificate must name the same (unchecked when
  // absent).
  std::optional<std::string> application_uri{};
};

// Bounds of rejected/: the oldest copies go once there are more, and larger ones are not kept.
inline constexpr std::size_t max_rejected_files = 100;
inline constexpr std::size_t max_rejected_file_size = 64 * 1024;

inline constexpr std::uint32_t status_certificate_invalid = 0x80120000;
inline constexpr std::uint32_t status_certificate_uri_invalid = 0x80170000;
inline constexpr std::uint32_t status_certificate_time_invalid = 0x80140000;
inline constexpr std::uint32_t status_certificate_untrusted = 0x801A0000;

class CertificateStore {
 public:
  // Creates the layout and, when asked, the own certificate and key. Safe to call from many
  // threads and processes at once on the same directory: exactly one certificate results.
  static Result<std::shared_ptr<CertificateStore>> open(const std::filesystem::path& dir,
                                                        const ApplicationIdentity& identity,
                                                        StoreOptions options = {});

  const std::filesystem::path& directory() const { return dir_; }
  // Empty when the store was opened without an own certificate and none existed.
  const crypto::Certificate& own_certificate() const { return own_cert_; }
  const crypto::RsaKey& own_private_key() const { return own_key_; }

  std::filesystem::path own_certificate_path() const;
  // Where the store in `dir` keeps the client's certificate.
  static std::filesystem::path own_certificate_path(const std::filesystem::path& dir);
  std::filesystem::path own_private_key_path() const;
  std::filesystem::path trusted_dir() const;
  std::filesystem::path rejected_dir() const;
  std::filesystem::path pinned_dir() const;
  // The file that pins the certificate expected at `address` ("host:port").
  std::filesystem::path pinned_path(std::string_view address) const;

  // Decides whether to talk to a server that presented `presented` (its certificate, possibly
  // followed by its issuers) as `expected` says, and writes nothing but refused certificates
  // (under rejected/): a certificate that only arrived in an unsigned answer proves nothing yet.
  // A certificate without an application URI names no application to trust it under, so it is
  // trusted (or not) by itself and by its address.
  std::optional<TrustRefusal> check_server_certificate(
      crypto::ByteView presented, const ServerExpectation& expected = {}) const;
  // The same decision, taken again, and on success the certificate is kept as trusted and pinned
  // to the expected address where it was not yet: for a server that has proved that it holds the
  // certificate's key. Another certificate pinned there meanwhile refuses it.
  std::optional<TrustRefusal> trust_server_certificate(
      crypto::ByteView presented, const ServerExpectation& expected = {}) const;

 private:
  CertificateStore(std::filesystem::path dir, StoreOptions options)
      : dir_(std::move(dir)), options_(options) {}
  Result<void> load_or_create_own(const ApplicationIdentity& identity);
  std::optional<TrustRefusal> reject(crypto::ByteView der, TrustRefusal why) const;
  std::optional<TrustRefusal> decide(crypto::ByteView presented, const ServerExpectation& expected,
                                     bool keep) const;
  void prune_rejected() const;

  std::filesystem::path dir_;
  StoreOptions options_;
  crypto::Certificate own_cert_;
  crypto::RsaKey own_key_;
};

// A self-signed application instance certificate: RSA of `bits`, SHA-256, valid `years` years,
// subject alternative name with the application URI and the host name, the key usages of an
// application instance certificate.
struct OwnCertificate {
  crypto::Certificate certificate;
  crypto::RsaKey key;
};
Result<OwnCertificate> create_application_certificate(const ApplicationIdentity& identity,
                                                      const std::string& host_name, int bits = 2048,
                                                      int years = 5);

}  // namespace vellora::opcua::pki
