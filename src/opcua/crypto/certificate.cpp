/*
 * Wraps OpenSSL's X509 for the stack. Each Certificate keeps both a shared X509 handle and the
 * exact DER bytes it came from, so thumbprints and byte comparisons work on the DER while name,
 * key, signature and validity queries go through OpenSSL. A chain parse splits back-to-back DER
 * certificates by letting d2i_X509 advance its pointer, and the single-certificate parse reuses it
 * and refuses more than one. Subject alternative names are read through one helper that frees the
 * decoded list on every path.
 */
#include "opcua/crypto/certificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "opcua/crypto/openssl_util.h"
#include "opcua/crypto/primitives.h"

namespace vellora::opcua::crypto {

namespace {

// Deleter that frees the decoded GENERAL_NAMES stack, together with its entries, when the helper
// returns.
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// Calls f with the text of each subject alternative name of the given GEN_ type, in the
// extension's order. A certificate without the extension produces no calls.
template <class F>
void for_each_alt_name(X509* cert, int type, F&& f) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != type) continue;
    const ASN1_IA5STRING* s = n->d.ia5;  // URI and DNS names are both IA5 strings
    f(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<std::size_t>(ASN1_STRING_length(s))));
  }
}

}  // namespace

// Two characters per byte, high nibble first: the byte 0x3A gives "3A", so a 20-byte thumbprint
// gives 40 characters.
std::string to_hex(ByteView bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Identical bytes match without parsing. Otherwise both sides are parsed as chains and only their
// first DER is compared, so a leaf sent with and without its issuers still matches. A failed parse
// on either side gives false.
bool same_leaf_certificate(ByteView a, ByteView b) {
  if (a.empty() || b.empty()) return false;
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return true;
  auto x = Certificate::chain_from_der(a);
  auto y = Certificate::chain_from_der(b);
  return x && y && x->front().der() == y->front().der();
}

// Ownership passes to the shared_ptr before any failure return, so cert is freed even when
// encoding fails. The first i2d_X509 call, with no output pointer, only measures the size. The
// second writes into the sized buffer.
Result<Certificate> Certificate::from_x509(X509* cert) {
  if (cert == nullptr) return make_error("no certificate");
  Certificate c;
  c.x509_.reset(cert, X509_free);
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return make_error(openssl_error("cannot encode certificate"));
  c.der_.resize(static_cast<std::size_t>(n));
  unsigned char* p = c.der_.data();
  i2d_X509(cert, &p);
  return c;
}

// d2i_X509 moves p past each certificate it reads, so start..p is exactly that certificate's DER.
// A parse failure anywhere fails the whole chain instead of returning the part read so far. Empty
// input never enters the loop and is refused below.
Result<std::vector<Certificate>> Certificate::chain_from_der(ByteView der) {
  std::vector<Certificate> chain;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  while (p < end) {
    const unsigned char* start = p;
    X509* x = d2i_X509(nullptr, &p, end - p);
    if (x == nullptr) return make_error(openssl_error("certificate does not parse"));
    Certificate c;
    c.x509_.reset(x, X509_free);
    c.der_.assign(start, p);
    chain.push_back(std::move(c));
  }
  if (chain.empty()) return make_error("certificate is empty");
  return chain;
}

Result<Certificate> Certificate::from_der(ByteView der) {
  auto chain = VL_TRY(chain_from_der(der));
  if (chain.size() != 1) return make_error("trailing bytes after the certificate");
  return std::move(chain.front());
}

// Only the first PEM certificate in the text is read.
Result<Certificate> Certificate::from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (x == nullptr) return make_error(openssl_error("certificate does not parse"));
  return from_x509(x);
}

// SHA-1 over the stored DER, so the thumbprint covers exactly the bytes that were parsed.
Bytes Certificate::thumbprint() const { return sha1(der_); }

std::string Certificate::thumbprint_hex() const { return to_hex(thumbprint()); }

// A key of any type other than RSA is refused after it is read.
Result<RsaKey> Certificate::public_key() const {
  if (!x509_) return make_error("no certificate");
  EVP_PKEY* k = X509_get_pubkey(x509_.get());  // counted reference
  if (k == nullptr) return make_error(openssl_error("certificate has no readable public key"));
  RsaKey key(k);
  if (!key.is_rsa()) return make_error("certificate key is not an RSA key");
  return key;
}

// Only the first URI name counts; later ones are visited but dropped.
std::optional<std::string> Certificate::application_uri() const {
  std::optional<std::string> uri;
  if (x509_)
    for_each_alt_name(x509_.get(), GEN_URI, [&](std::string s) {
      if (!uri) uri = std::move(s);
    });
  return uri;
}

std::vector<std::string> Certificate::dns_names() const {
  std::vector<std::string> names;
  if (x509_)
    for_each_alt_name(x509_.get(), GEN_DNS, [&](std::string s) { names.push_back(std::move(s)); });
  return names;
}

// Uses the first common-name entry, converted to UTF-8. A missing entry or a failed conversion
// gives an empty string, which looks the same as an empty name.
std::string Certificate::subject_common_name() const {
  if (!x509_) return {};
  X509_NAME* name = X509_get_subject_name(x509_.get());
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

std::string Certificate::subject_text() const {
  if (!x509_) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509_.get()), 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Compares the subject and issuer names only and checks no signature; signed_by does that.
bool Certificate::is_self_issued() const {
  return x509_ &&
         X509_NAME_cmp(X509_get_subject_name(x509_.get()), X509_get_issuer_name(x509_.get())) == 0;
}

// Clears the thread's error queue, because a failed verification leaves entries that would
// otherwise appear in a later openssl_error text.
bool Certificate::signed_by(const Certificate& issuer) const {
  if (!x509_ || !issuer.x509_) return false;
  EVP_PKEY* k = X509_get0_pubkey(issuer.x509_.get());
  bool ok = k != nullptr && X509_verify(x509_.get(), k) == 1;
  ERR_clear_error();
  return ok;
}

// Both bounds are strict, so at exactly notBefore or notAfter the certificate is not valid. A
// comparison error also gives false.
bool Certificate::valid_at(std::chrono::system_clock::time_point at) const {
  if (!x509_) return false;
  time_t t = std::chrono::system_clock::to_time_t(at);
  return X509_cmp_time(X509_get0_notBefore(x509_.get()), &t) < 0 &&
         X509_cmp_time(X509_get0_notAfter(x509_.get()), &t) > 0;
}

}  // namespace vellora::opcua::crypto
