#include "commands/update/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "opcua/node_id_text.h"

namespace vellora::commands::update {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<PkeyPtr> load_key(std::string_view key) {
  auto raw = opcua::base64_decode(key);
  if (!raw || raw->size() != kKeyBytes)
    return Error{"the release signing key is not standard Base64 of 32 bytes"};
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!pkey) {
    ERR_clear_error();
    return Error{"the release signing key is not an Ed25519 public key"};
  }
  return pkey;
}

// The file's bytes, mapped rather than read: an installer may be large.
class MappedFile {
 public:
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
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  const unsigned char* data() const {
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

Result<void> verify_file_signature(int fd, std::string_view signature, std::string_view key) {
  auto pkey = VL_TRY(load_key(key));
  auto sig = opcua::base64_decode(trim_ascii_space(signature));
  if (!sig || sig->size() != kSignatureBytes)
    return Error{"the signature is not standard Base64 of 64 bytes"};
  auto file = MappedFile::map(fd);
  if (!file.ok()) return Error{"the download cannot be read: " + file.error()};

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool holds =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), file->data(), file->size()) == 1;
  ERR_clear_error();
  if (!holds) return Error{"the signature does not match the download"};
  return {};
}

}  // namespace vellora::commands::update
