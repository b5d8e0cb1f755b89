/*
 * Verifies signed release manifests and downloaded installers with OpenSSL. load_key turns the
 * Base64 key into an Ed25519 key object. verify_release_manifest splits the ".sig" text into its
 * four signed lines and a signature line, and checks the signature over exactly those bytes before
 * reading any field into a SignedInstaller. check_file_digest maps the installer into memory,
 * hashes it with SHA-256 and compares the result with a digest of the form that manifest yields.
 */
#include "commands/update/signature.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "opcua/node_id_text.h"

namespace vellora::commands::update {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kManifestHeader = "vellora-release";
constexpr std::string_view kSignatureField = "signature ";

// 64 lower-case hexadecimal digits into their 32 bytes.
bool hex_digest(std::string_view hex, Sha256& into) {
  // Refuses any length other than two digits per byte before indexing, so the loop never reads
  // past `hex`.
  if (hex.size() != 2 * into.size()) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < into.size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    into[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  // Empty or all-blank input returns here, so the length below is computed only when a non-blank
  // character exists.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<PkeyPtr> load_key(std::string_view key) {
  auto raw = opcua::base64_decode(key);
  // A Base64 failure and a wrong length give one message; a 31- or 33-byte key is refused before
  // OpenSSL sees it.
  if (!raw || raw->size() != kKeyBytes)
    return Error{"the release signing key is not standard Base64 of 32 bytes"};
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!pkey) {
    // Empties the OpenSSL error queue so the failed load leaves nothing behind for later OpenSSL
    // calls on this thread.
    ERR_clear_error();
    return Error{"the release signing key is not an Ed25519 public key"};
  }
  return pkey;
}

// The file's bytes, mapped rather than read: an installer may be large.
class MappedFile {
 public:
  // A zero-size file is never mapped, since mmap refuses a zero length; it keeps a null data_.
  static Result<MappedFile> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{std::strerror(errno)};
    MappedFile m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ == 0) return m;
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return Error{std::strerror(errno)};
    m.data_ = static_cast<const unsigned char*>(p);
    return m;
  }
  // The source loses its mapping, so exactly one object unmaps it.
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  const unsigned char* data() const {
    // An empty file still hands EVP_Digest a valid pointer to zero bytes.
    return data_ ? data_ : reinterpret_cast<const unsigned char*>("");
  }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

Result<void> check_signing_key(std::string_view key) {
  VL_TRYV(load_key(key));
  return {};
}

Result<SignedInstaller> verify_release_manifest(std::string_view text, std::string_view key) {
  auto pkey = VL_TRY(load_key(key));
  const auto not_manifest = [] {
    return Error{"the signature file is not a signed release manifest"};
  };
  // The signed part: the first four lines, their newlines included.
  std::size_t end = 0;
  // Each pass moves `end` just past the next newline. For "a\nb\nc\nd\nsignature X", `end` stops
  // after the fourth "\n"; fewer than four newlines means the text is not a manifest.
  for (int line = 0; line < 4; ++line) {
    end = text.find('\n', end);
    if (end == std::string_view::npos) return not_manifest();
    ++end;
  }
  const std::string_view manifest = text.substr(0, end);
  std::string_view rest = text.substr(end);
  // The signature line must follow the fourth line directly.
  if (!rest.starts_with(kSignatureField)) return not_manifest();
  rest.remove_prefix(kSignatureField.size());
  auto sig = opcua::base64_decode(trim_ascii_space(rest));
  if (!sig || sig->size() != kSignatureBytes)
    return Error{"the signature is not standard Base64 of 64 bytes"};

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null digest type and one-shot EVP_DigestVerify
  // over the manifest bytes. A failed context allocation counts as not holding.
  const bool holds = ctx &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                      reinterpret_cast<const unsigned char*>(manifest.data()),
                                      manifest.size()) == 1;
  ERR_clear_error();
  if (!holds) return Error{"the release manifest is not signed by the release signing key"};

  // Signed, so its lines are the release manager's own; they are still read strictly.
  SignedInstaller signed_installer;
  std::string_view fields = manifest;
  // Each call consumes the next line of `fields`, so the four calls below must stay in manifest
  // order. Every line keeps its newline, so `nl` is never npos here.
  const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto nl = fields.find('\n');
    std::string_view line = fields.substr(0, nl);
    fields.remove_prefix(nl + 1);
    if (!line.starts_with(name)) return std::nullopt;
    line.remove_prefix(name.size());
    return line;
  };
  const auto header = field(kManifestHeader);
  const auto version = field("version ");
  const auto file = field("file ");
  const auto sha256 = field("sha256 ");
  // The header line must be the header word with nothing after it.
  if (!header || !header->empty() || !version || !file || !sha256) return not_manifest();
  if (!hex_digest(*sha256, signed_installer.sha256))
    return Error{"the release manifest's sha256 is not 64 lower-case hexadecimal digits"};
  signed_installer.version = *version;
  signed_installer.file = *file;
  return signed_installer;
}

Result<void> check_file_digest(int fd, const Sha256& expected) {
  auto file = MappedFile::map(fd);
  if (!file.ok()) return Error{"the download cannot be read: " + file.error()};
  Sha256 actual{};
  unsigned int n = 0;
  const bool hashed =
      EVP_Digest(file->data(), file->size(), actual.data(), &n, EVP_sha256(), nullptr) == 1 &&
      n == actual.size();
  ERR_clear_error();
  if (!hashed) return Error{"the download's SHA-256 could not be computed"};
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) != 0)
    return Error{"the signature does not match the download"};
  return {};
}

}  // namespace vellora::commands::update
