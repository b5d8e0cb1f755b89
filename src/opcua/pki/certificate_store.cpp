/*
 * Keeps the client's own certificate and key, and decides whether server certificates are trusted,
 * all on disk. open makes the folders and then calls load_or_create_own. That loads the own pair
 * or, holding a StoreLock, creates it and writes it with write_file_atomically.
 * check_server_certificate and trust_server_certificate both run decide, which checks parsing, the
 * endpoint match, validity, the signature where an issuer is at hand and the application URI.
 * Under the trust lock it then checks the address pin and the trusted folder, and writes the
 * trusted copy and the pin only when keep is set. Each refusal passes through reject, which keeps
 * a bounded copy under rejected/.
 */
#include "opcua/pki/certificate_store.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

#include "opcua/crypto/openssl_util.h"
#include "opcua/crypto/primitives.h"
#include "opcua/pki/file_lock.h"
#include "runtime/private_dirs.h"

namespace vellora::opcua::pki {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::ByteView;
using crypto::Certificate;
using crypto::RsaKey;

namespace {

// Cap of 1 MiB on every store file read here, so an oversized file in a store folder is refused
// instead of read whole.
constexpr std::size_t max_file_size = 1 << 20;

std::string host_name() {
  char buf[256] = {};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // a terminator even when the name is cut short. A failure or an empty name gives "localhost".
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// Creates `p` and the folders missing above it readable by their owner only, whatever the umask,
// and takes group and other permissions off `p` when it was there already.
Result<void> make_dir(const fs::path& p) {
  VL_TRYV(make_private_dirs(p));
  std::error_code ec;
  // The path may already exist as a plain file, which make_private_dirs alone would not report.
  if (!fs::is_directory(p, ec))
    return make_error(fmt::format("cannot create {}: {}", p.string(), "not a directory"));
  fs::permissions(p, fs::perms::owner_all, ec);  // best effort: another owner's keeps its mode
  return {};
}

// A file name made from the certificate's common name and thumbprint. Only letters, digits, '-',
// '_' and '.' from the name survive, so no certificate can steer the path.
std::string file_name_for(const Certificate& cert) {
  std::string base;
  for (char c : cert.subject_common_name()) {
    // The name part stops at 48 characters, so the file name stays bounded whatever the common
    // name is.
    if (base.size() >= 48) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
    base += keep ? c : '_';
  }
  while (!base.empty() && base.front() == '.') base.erase(base.begin());
  if (base.empty()) base = "server";
  return fmt::format("{}_{}.der", base, cert.thumbprint_hex());
}

Result<Certificate> read_certificate_file(const fs::path& p) {
  // The same bytes are tried as DER first and then as PEM, so files in either encoding are
  // accepted.
  std::string data = VL_TRY(read_file(p, max_file_size));
  auto der = Certificate::from_der(crypto::as_bytes(data));
  if (der) return der;
  return Certificate::from_pem(data);
}

std::string time_text(const ASN1_TIME* t) {
  // The time is printed into a memory BIO and copied out; the BIO is freed by the unique_ptr.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<void> add_extension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  // The value is parsed like a configuration line; ctx supplies the subject and issuer that "hash"
  // and "keyid" values need. The extension is freed here in either case because X509_add_ext adds
  // a copy.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr)
    return make_error(crypto::openssl_error("cannot build certificate extension"));
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return make_error(crypto::openssl_error("cannot add certificate extension"));
  return {};
}

Result<void> add_alt_names(X509* x, const std::string& uri, const std::string& dns) {
  // The URI entry is added only when there is a URI; the DNS entry is always added.
  // X509_add1_ext_i2d encodes the stack into the certificate, so the stack and the names pushed
  // onto it are freed afterwards.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto push = [&](int type, const std::string& value) {
    GENERAL_NAME* n = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(n, type, s);
    sk_GENERAL_NAME_push(names, n);
  };
  if (!uri.empty()) push(GEN_URI, uri);
  push(GEN_DNS, dns);
  int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return make_error(crypto::openssl_error("cannot add subject alternative name"));
  return {};
}

}  // namespace

Result<OwnCertificate> create_application_certificate(const ApplicationIdentity& identity,
                                                      const std::string& host, int bits,
                                                      int years) {
  RsaKey key = VL_TRY(RsaKey::generate(bits));
  crypto::X509Ptr x(X509_new());
  // Version 3 is required for the extensions added below.
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
    return make_error(crypto::openssl_error("cannot create certificate"));

  // A positive 127-bit random serial number.
  Bytes serial = VL_TRY(crypto::random_bytes(16));
  serial[0] &= 0x7F;
  // BN_bin2bn reads the bytes big-endian, so clearing the top bit of byte 0 bounds the value. bn
  // is only a carrier and is freed once it has been written into the certificate's own serial.
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  bool serial_ok =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return make_error(crypto::openssl_error("cannot set serial number"));

  // Valid from an hour ago, so that servers whose clocks lag a little accept it, for `years`
  // calendar years.
  std::time_t now = std::time(nullptr);
  std::tm until{};
  gmtime_r(&now, &until);
  // Adding to tm_year of the current UTC time and converting back with timegm counts calendar
  // years, not a fixed number of seconds.
  until.tm_year += years;
  if (X509_time_adj(X509_getm_notBefore(x.get()), -3600, &now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), timegm(&until)) == nullptr)
    return make_error(crypto::openssl_error("cannot set validity"));

  X509_NAME* name = X509_get_subject_name(x.get());
  auto add_name = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  // The common name and organisation are both the application name and DC is the host. Using the
  // subject as the issuer name makes the certificate self-issued, which decide relies on when such
  // a certificate comes back.
  if (!add_name("CN", identity.application_name) || !add_name("O", identity.application_name) ||
      !add_name("DC", host) || X509_set_issuer_name(x.get(), name) != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1)
    return make_error(crypto::openssl_error("cannot set certificate names"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both this certificate, and nodb means there is no configuration
  // database, so all values must be literal. keyid:always takes the key identifier from the
  // issuer, which is this certificate, so it comes after the subject key identifier.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  VL_TRYV(add_extension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"));
  VL_TRYV(add_extension(
      x.get(), &ctx, NID_key_usage,
      "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign"));
  VL_TRYV(add_extension(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth"));
  VL_TRYV(add_extension(x.get(), &ctx, NID_subject_key_identifier, "hash"));
  VL_TRYV(add_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always"));
  VL_TRYV(add_alt_names(x.get(), identity.application_uri, host));

  // X509_sign returns the signature length, so zero and negative values both mean failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
    return make_error(crypto::openssl_error("cannot sign certificate"));
  // After release the X509Ptr no longer frees the certificate.
  Certificate cert = VL_TRY(Certificate::from_x509(x.release()));
  return OwnCertificate{std::move(cert), std::move(key)};
}

// The static form serves callers that have only the directory; the member overload forwards to it
// with dir_.
fs::path CertificateStore::own_certificate_path(const fs::path& dir) {
  return dir / "own" / "certs" / "client_cert.der";
}
fs::path CertificateStore::own_certificate_path() const { return own_certificate_path(dir_); }
fs::path CertificateStore::own_private_key_path() const {
  return dir_ / "own" / "private" / "client_key.pem";
}
fs::path CertificateStore::trusted_dir() const { return dir_ / "trusted" / "certs"; }
fs::path CertificateStore::rejected_dir() const { return dir_ / "rejected" / "certs"; }
fs::path CertificateStore::pinned_dir() const { return dir_ / "pinned"; }

fs::path CertificateStore::pinned_path(std::string_view address) const {
  // Only letters, digits, '-' and '.' survive, so no address can steer the path.
  std::string name;
  for (char c : address) {
    // Uppercase letters are folded to lowercase, so "Plc-1.local:4840" and "plc-1.LOCAL:4840"
    // share one pin file, "plc-1.local_4840.der".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    name += keep ? c : '_';
  }
  // An empty or dot-led name gets a leading '_', so ".x:1" becomes "_.x_1.der".
  if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
  return pinned_dir() / (name + ".der");
}

Result<std::shared_ptr<CertificateStore>> CertificateStore::open(
    const fs::path& dir, const ApplicationIdentity& identity, StoreOptions options) {
  // The constructor is private, so the store is built with new rather than make_shared.
  std::shared_ptr<CertificateStore> store(new CertificateStore(dir, options));
  // Every folder is made private before the own pair is read or written.
  for (const auto& folder : {dir / "own" / "certs", dir / "own" / "private", store->trusted_dir(),
                             store->rejected_dir(), store->pinned_dir()})
    VL_TRYV(make_dir(folder));
  VL_TRYV(store->load_or_create_own(identity));
  return store;
}

Result<void> CertificateStore::load_or_create_own(const ApplicationIdentity& identity) {
  // A pair counts when both files read, the key is the certificate's, the certificate is in date
  // and names this application; anything else is replaced when creation is on.
  auto load = [&]() -> bool {
    auto cert = read_certificate_file(own_certificate_path());
    if (!cert) return false;
    auto key_text = read_file(own_private_key_path(), max_file_size);
    if (!key_text) return false;
    auto key = RsaKey::from_private_key(crypto::as_bytes(*key_text));
    // The key text is wiped right after parsing, whether or not parsing succeeded.
    OPENSSL_cleanse(key_text->data(), key_text->size());
    if (!key) return false;
    auto pub = cert->public_key();
    // The pair must belong together and be valid now; an expired pair counts as missing and is
    // replaced when creation is on.
    if (!pub || !pub->same_public_key(*key) || !cert->valid_at(std::chrono::system_clock::now()))
      return false;
    // Servers compare the certificate's URI with the application URI the client states.
    if (options_.create_own_certificate && cert->application_uri() != identity.application_uri)
      return false;
    // The candidates are moved into the members only after every check passes, so a failed load
    // leaves them unchanged.
    own_cert_ = std::move(cert).value();
    own_key_ = std::move(key).value();
    return true;
  };
  if (load()) return {};
  // With creation off, a missing or unusable pair leaves the own certificate empty and open still
  // succeeds.
  if (!options_.create_own_certificate) return {};

  auto lock = VL_TRY(StoreLock::acquire(dir_ / "own" / ".lock"));
  if (load()) return {};  // another client made it while this one waited
  // The host name goes into both the DC entry and the DNS alternative name.
  OwnCertificate own = VL_TRY(create_application_certificate(identity, host_name()));
  std::string pem = VL_TRY(own.key.private_key_pem());
  // The key goes first: a certificate on disk always has its key beside it.
  auto written = write_file_atomically(own_private_key_path(), pem.data(), pem.size(), 0600);
  // The PEM copy is wiped before the write result is checked, so it is wiped on failure too.
  OPENSSL_cleanse(pem.data(), pem.size());
  VL_TRYV(std::move(written));
  const Bytes& der = own.certificate.der();
  VL_TRYV(write_file_atomically(own_certificate_path(), der.data(), der.size(), 0600));
  own_cert_ = std::move(own.certificate);
  own_key_ = std::move(own.key);
  return {};
}

// Always returns why; keeping the copy is best effort and never changes the answer.
std::optional<TrustRefusal> CertificateStore::reject(ByteView der, TrustRefusal why) const {
  // A refusal costs the attacker nothing, so what it leaves on disk is bounded.
  if (der.size() > max_rejected_file_size) return why;
  std::string name;
  // Names derive from content: the thumbprint, or a SHA-1 of unparsable bytes. Repeated refusals
  // of the same bytes therefore overwrite one file instead of adding files.
  if (auto cert = Certificate::from_der(der))
    name = file_name_for(*cert);
  else
    name = fmt::format("unreadable_{}.der", crypto::to_hex(crypto::sha1(der)));
  // Keeping the copy is a courtesy to the user; failing to keep it changes nothing.
  if (write_file_atomically(rejected_dir() / name, der.data(), der.size(), 0600)) prune_rejected();
  return why;
}

void CertificateStore::prune_rejected() const {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  // Entries whose type or time cannot be read are skipped; an iteration error ends the scan with
  // what was collected.
  for (fs::directory_iterator it(rejected_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    auto written = it->last_write_time(fe);
    if (!fe) files.emplace_back(written, it->path());
  }
  if (files.size() <= max_rejected_files) return;
  const auto surplus = static_cast<std::ptrdiff_t>(files.size() - max_rejected_files);
  // Pairs compare by time first, so nth_element puts the surplus oldest files in front. With 103
  // files, surplus is 3 and indices 0 to 2 hold the three oldest, which are removed.
  std::nth_element(files.begin(), files.begin() + surplus - 1, files.end());
  // Another process may be pruning too; a file already gone is no failure.
  for (auto it = files.begin(); it != files.begin() + surplus; ++it) fs::remove(it->second, ec);
}

std::optional<TrustRefusal> CertificateStore::check_server_certificate(
    ByteView presented, const ServerExpectation& expected) const {
  return decide(presented, expected, false);
}

std::optional<TrustRefusal> CertificateStore::trust_server_certificate(
    ByteView presented, const ServerExpectation& expected) const {
  return decide(presented, expected, true);
}

std::optional<TrustRefusal> CertificateStore::decide(ByteView presented,
                                                     const ServerExpectation& expected,
                                                     bool keep) const {
  auto chain = Certificate::chain_from_der(presented);
  // Unparsable bytes are refused and kept as they came, under an "unreadable_" name.
  if (!chain)
    return reject(presented, {status_certificate_invalid,
                              fmt::format("server certificate does not parse: {}", chain.error())});
  const Certificate& leaf = chain->front();
  const std::string subject = leaf.subject_text();

  if (!expected.endpoint_certificate.empty()) {
    auto advertised = Certificate::chain_from_der(expected.endpoint_certificate);
    // Only the first certificate of the advertised chain is compared, byte for byte, with the
    // leaf.
    if (!advertised || advertised->front().der() != leaf.der())
      return reject(
          leaf.der(),
          {status_certificate_invalid,
           fmt::format("server certificate {} is not the certificate of the endpoint", subject)});
  }
  if (!leaf.valid_at(std::chrono::system_clock::now()))
    return reject(leaf.der(),
                  {status_certificate_time_invalid,
                   fmt::format("server certificate {} is outside its validity period ({} to {})",
                               subject, time_text(X509_get0_notBefore(leaf.get())),
                               time_text(X509_get0_notAfter(leaf.get())))});
  // The signature is checked where its key is at hand: a self-issued certificate's own, or an
  // issuer sent along in the chain.
  const Certificate* issuer = leaf.is_self_issued() ? &leaf : nullptr;
  for (std::size_t i = 1; issuer == nullptr && i < chain->size(); ++i)
    if (X509_check_issued((*chain)[i].get(), leaf.get()) == X509_V_OK) issuer = &(*chain)[i];
  if (issuer != nullptr && !leaf.signed_by(*issuer))
    return reject(leaf.der(), {status_certificate_invalid,
                               fmt::format("server certificate {} has a bad signature", subject)});

  // A missing URI becomes empty, so it fails any expected URI and skips the URI check in the
  // trusted scan.
  const std::string uri = leaf.application_uri().value_or("");
  if (expected.application_uri && uri != *expected.application_uri)
    return reject(leaf.der(),
                  {status_certificate_uri_invalid,
                   fmt::format("server certificate {} names {} while the endpoint belongs to "
                               "the application '{}'",
                               subject,
                               uri.empty() ? std::string("no application URI")
                                           : fmt::format("the application '{}'", uri),
                               *expected.application_uri)});

  auto lock = StoreLock::acquire(dir_ / ".trust.lock");
  // A lock failure refuses without a copy under rejected/, since it says nothing about the
  // certificate.
  if (!lock) return TrustRefusal{status_certificate_untrusted, lock.error()};

  // The address pin holds whatever URI the certificate claims: an impostor at a known address
  // cannot make itself a new application.
  std::optional<fs::path> pin;
  if (!expected.address.empty()) {
    fs::path path = pinned_path(expected.address);
    std::error_code ec;
    if (fs::exists(path, ec)) {
      auto pinned = read_certificate_file(path);
      // A pin file that cannot be read refuses as well, so a damaged pin must be removed by hand.
      if (!pinned || pinned->der() != leaf.der())
        return reject(leaf.der(),
                      {status_certificate_untrusted,
                       fmt::format("server at {} presents a certificate ({}) other than the one "
                                   "pinned for that address; if the server's certificate was "
                                   "replaced on purpose, remove {} and connect again",
                                   expected.address, subject, path.string())});
    } else {
      // The path is kept so that a successful trust call can pin the certificate; a check call
      // never writes it.
      pin = std::move(path);
    }
  }

  bool trusted = false;
  std::error_code ec;
  for (fs::directory_iterator it(trusted_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Files that cannot be read or parsed are skipped. The scan stops at the first byte-for-byte
    // match, and files after it are not compared by URI.
    if (!it->is_regular_file(ec)) continue;
    auto known = read_certificate_file(it->path());
    if (!known) continue;
    if (known->der() == leaf.der()) {
      trusted = true;
      break;
    }
    if (!uri.empty() && known->application_uri().value_or("") == uri)
      return reject(leaf.der(),
                    {status_certificate_untrusted,
                     fmt::format("server application '{}' presents a certificate other than the "
                                 "trusted one; if the server's certificate was replaced on "
                                 "purpose, remove {} and connect again",
                                 uri, it->path().string())});
  }
  if (!trusted && !options_.accept_unknown_servers)
    return reject(leaf.der(), {status_certificate_untrusted,
                               fmt::format("server certificate {} is not trusted", subject)});
  // The check call ends here with nothing written beyond copies under rejected/.
  if (!keep) return std::nullopt;
  if (!trusted) {
    // The trusted copy is written before the pin. A write failure refuses without a copy under
    // rejected/.
    const fs::path target = trusted_dir() / file_name_for(leaf);
    if (auto w = write_file_atomically(target, leaf.der().data(), leaf.der().size(), 0600); !w)
      return TrustRefusal{status_certificate_untrusted,
                          fmt::format("cannot keep the server certificate: {}", w.error())};
  }
  if (pin) {
    if (auto w = write_file_atomically(*pin, leaf.der().data(), leaf.der().size(), 0600); !w)
      return TrustRefusal{status_certificate_untrusted,
                          fmt::format("cannot pin the server certificate: {}", w.error())};
  }
  return std::nullopt;
}

}  // namespace vellora::opcua::pki
