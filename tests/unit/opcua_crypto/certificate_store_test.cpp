/*
 * Exercises CertificateStore. On open it creates or loads the client's own certificate and key in
 * a folder tree, then judges server certificates by trust on first use. trust_server_certificate
 * returns nothing when it accepts and a refusal with status and message otherwise. Accepting an
 * unknown server copies its DER into the trusted folder and, when an address is given, pins it
 * there. check_server_certificate runs the same checks but keeps only refusals, in the rejected
 * folder. Later opens on the same directory read these files back, so decisions persist across
 * stores, threads and processes.
 */
#include "opcua/pki/certificate_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "certs.h"
#include "test_support.h"

namespace vellora::opcua::pki {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::test::TempDir;

// Counts only regular files, so subfolders are never counted when asserting how many certificates
// were kept.
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// The buffer starts zeroed and gethostname may write at most 255 bytes, so the last byte stays a
// terminator even if the name is cut short.
std::string local_host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(OwnCertificate, CreatedWithTheApplicationProfileAndReadableByOpenSsl) {
  TempDir dir;
  // An empty application description takes the defaults, which the openssl output below shows as
  // CN Vellora and urn:vellora:client.
  auto store = CertificateStore::open(dir.path(), {});
  ASSERT_TRUE(store) << store.error();
  const auto& s = **store;
  ASSERT_FALSE(s.own_certificate().empty());
  EXPECT_TRUE(s.own_private_key().has_private());
  // size() counts bytes: 256 bytes is the 2048-bit key that openssl reports below.
  EXPECT_EQ(s.own_private_key().size(), 256u);
  for (const char* d : {"own/certs", "own/private", "trusted/certs", "rejected/certs"})
    EXPECT_TRUE(fs::is_directory(dir.path() / d)) << d;

  struct stat st {};
  ASSERT_EQ(::stat(s.own_private_key_path().c_str(), &st), 0);
  // Only the owner may read or write the private key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto text = crypto::test::run_openssl(
      {"x509", "-inform", "DER", "-in", s.own_certificate_path().string(), "-noout", "-text"});
  ASSERT_EQ(text.status, 0);
  // Each string must appear in openssl's text dump: the application URI and host name as subject
  // alternative names, the key usages, both server and client extended usages, the key size, the
  // signature algorithm, a non-CA constraint, the subject and X.509 v3.
  for (std::string expected :
       {std::string("URI:urn:vellora:client"), "DNS:" + local_host_name(),
        std::string("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, "
                    "Certificate Sign"),
        std::string("TLS Web Server Authentication, TLS Web Client Authentication"),
        std::string("Public-Key: (2048 bit)"), std::string("sha256WithRSAEncryption"),
        std::string("CA:FALSE"), std::string("CN = Vellora"), std::string("Version: 3")})
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  EXPECT_EQ(crypto::test::run_openssl({"pkey", "-in", s.own_private_key_path().string(), "-noout"})
                .status,
            0);
  // Self-signed, so it verifies against itself.
  const std::string pem = (dir.path() / "client.pem").string();
  ASSERT_EQ(crypto::test::run_openssl(
                {"x509", "-inform", "DER", "-in", s.own_certificate_path().string(), "-out", pem})
                .status,
            0);
  // A self-signed certificate verifies when it is given as its own CA file.
  EXPECT_EQ(crypto::test::run_openssl({"verify", "-CAfile", pem, pem}).status, 0);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(s.own_certificate().get()),
                           X509_get0_notAfter(s.own_certificate().get())),
            1);
  // A five-year validity; the upper bound allows up to two leap days in the span.
  EXPECT_GE(days, 5 * 365);
  EXPECT_LE(days, 5 * 365 + 2);
  EXPECT_EQ(s.own_certificate().application_uri(), "urn:vellora:client");

  // A second open on the same directory loads the existing pair instead of making a new one.
  auto again = CertificateStore::open(dir.path(), {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->own_certificate().der(), s.own_certificate().der());
}

// The store's folders and files are its owner's alone, whatever the umask: folders made so when
// missing and made so when found open, files written so.
TEST(OwnCertificate, FoldersAreTheOwnersAlone) {
  TempDir dir;
  const fs::path pki = dir.path() / "pki";
  auto folder_modes = [&] {
    std::map<std::string, unsigned> modes;
    for (const auto& e : fs::recursive_directory_iterator(pki)) {
      struct stat st {};
      if (e.is_directory() && ::stat(e.path().c_str(), &st) == 0)
        modes[fs::relative(e.path(), pki).string()] = st.st_mode & 07777;
    }
    return modes;
  };
  // A umask of 0 means any mode checked below comes from the store itself, not the process
  // default. The mask is restored before any ASSERT, so a failed assertion cannot leave it at 0.
  const mode_t old_mask = ::umask(0);
  auto store = CertificateStore::open(pki, {});
  // Guarded by if rather than ASSERT so that the umask restore below runs on every path.
  if (store) {
    // A trusted and pinned server certificate, and a refused one.
    const auto& server = crypto::test::server_certificate().certificate.der();
    // Accepting with an address writes both a trusted and a pinned file. The 64 bytes of 0x30 do
    // not parse, so that refusal leaves a copy in rejected.
    EXPECT_FALSE((*store)->trust_server_certificate(server, {.address = "127.0.0.1:4840"}));
    EXPECT_TRUE((*store)->check_server_certificate(Bytes(64, 0x30)));
  }
  ::umask(old_mask);
  ASSERT_TRUE(store) << store.error();
  auto modes = folder_modes();
  EXPECT_GE(modes.size(), 7u);  // own, own/certs, own/private, trusted, ...
  for (const auto& [folder, mode] : modes) EXPECT_EQ(mode, 0700u) << folder;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(pki)) {
    struct stat st {};
    if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
    ++files;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  EXPECT_GE(files, 5u);  // the certificate and its key, trusted, pinned, rejected

  // Every folder is opened to 0777 and the store is reopened. Only the nested folders, those whose
  // relative path holds a '/', are then expected back at 0700.
  for (const auto& [folder, mode] : modes) ASSERT_EQ(::chmod((pki / folder).c_str(), 0777), 0);
  ASSERT_TRUE(CertificateStore::open(pki, {}));
  for (const auto& [folder, mode] : folder_modes())
    if (folder.find('/') != std::string::npos) EXPECT_EQ(mode, 0700u) << folder;
}

TEST(OwnCertificate, CreatedOnceWhenManyThreadsAndProcessesOpenTheStore) {
  TempDir dir;
  // Processes first (no threads of ours exist yet), each reporting its thumbprint through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  // The children are forked before any thread starts, because a forked child holds only the thread
  // that called fork.
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    // Each child opens the store, writes its thumbprint or "failed" as one line, and leaves with
    // _exit so no exit handlers or test teardown run in the copy.
    if (pid == 0) {
      auto s = CertificateStore::open(dir.path(), {});
      std::string line = (s ? (*s)->own_certificate().thumbprint_hex() : "failed") + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // Six thread results; the three children's lines are appended after them.
  std::vector<std::string> thumbprints(6);
  for (std::size_t i = 0; i < thumbprints.size(); ++i)
    threads.emplace_back([&, i] {
      auto s = CertificateStore::open(dir.path(), {});
      thumbprints[i] = s ? (*s)->own_certificate().thumbprint_hex() : "failed";
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(fds[1]);
  std::string from_children;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) from_children.append(buf, std::size_t(n));
  ::close(fds[0]);
  // Splits the pipe text at newlines: find returns the next '\n' and +1 steps past it. Every child
  // writes a line ending in '\n', so the loop ends exactly at the end of the text.
  for (std::size_t at = 0; at < from_children.size(); at = from_children.find('\n', at) + 1)
    thumbprints.push_back(from_children.substr(at, from_children.find('\n', at) - at));

  // 6 threads plus 3 processes.
  ASSERT_EQ(thumbprints.size(), 9u);
  for (const auto& t : thumbprints) EXPECT_EQ(t, thumbprints.front());
  EXPECT_NE(thumbprints.front(), "failed");
  // One file per folder shows that a single pair was written, whichever opener created it.
  EXPECT_EQ(count_files(dir.path() / "own/certs"), 1u);  // no temporary files left behind
  EXPECT_EQ(count_files(dir.path() / "own/private"), 1u);
}

TEST(OwnCertificate, UnusablePairIsReplacedOnlyWhenCreationIsOn) {
  TempDir dir;
  auto first = CertificateStore::open(dir.path(), {});
  ASSERT_TRUE(first);
  const Bytes old = (*first)->own_certificate().der();
  // Another key beside the certificate: the pair no longer belongs together.
  crypto::test::write_bytes(
      (*first)->own_private_key_path(),
      crypto::as_bytes(crypto::RsaKey::generate(2048)->private_key_pem().value()));
  // With creation off, a key that does not match the certificate is neither used nor replaced, so
  // the own certificate comes back empty.
  auto without = CertificateStore::open(dir.path(), {}, {.create_own_certificate = false});
  ASSERT_TRUE(without);
  EXPECT_TRUE((*without)->own_certificate().empty());
  // With creation on, the pair is replaced by a new certificate whose public key matches the
  // stored private key.
  auto replaced = CertificateStore::open(dir.path(), {});
  ASSERT_TRUE(replaced);
  EXPECT_NE((*replaced)->own_certificate().der(), old);
  auto pub = (*replaced)->own_certificate().public_key();
  EXPECT_TRUE(pub->same_public_key((*replaced)->own_private_key()));
}

TEST(OwnCertificate, ReplacedWhenItNamesAnotherApplication) {
  TempDir dir;
  auto first = CertificateStore::open(dir.path(), {"Vellora", "urn:vellora:client"});
  ASSERT_TRUE(first);
  auto same = CertificateStore::open(dir.path(), {"Vellora", "urn:vellora:client"});
  EXPECT_EQ((*same)->own_certificate().der(), (*first)->own_certificate().der());
  // A different application description causes the certificate to be replaced, so it names the new
  // URI.
  auto other = CertificateStore::open(dir.path(), {"Other", "urn:other:client"});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->own_certificate().application_uri(), "urn:other:client");
}

class TrustOnFirstUse : public ::testing::Test {
 protected:
  // value() takes the store out of the Result, so these tests rely on the open succeeding.
  std::shared_ptr<CertificateStore> open(StoreOptions o = {}) {
    return CertificateStore::open(dir.path(), {}, o).value();
  }
  TempDir dir;
};

TEST_F(TrustOnFirstUse, UnknownServerIsTrustedAndKeptThenRecognised) {
  auto store = open();
  const auto& server = crypto::test::server_certificate().certificate;
  // Passing the same DER as the endpoint certificate satisfies the check that the presented
  // certificate is the endpoint's.
  EXPECT_FALSE(
      store->trust_server_certificate(server.der(), {.endpoint_certificate = server.der()}));
  ASSERT_EQ(count_files(store->trusted_dir()), 1u);
  // The only file in trusted: it holds the presented DER, and its name contains the thumbprint.
  const auto kept = fs::directory_iterator(store->trusted_dir())->path();
  EXPECT_EQ(crypto::test::read_bytes(kept), server.der());
  EXPECT_NE(kept.filename().string().find(server.thumbprint_hex()), std::string::npos);
  EXPECT_EQ(
      crypto::test::run_openssl({"x509", "-inform", "DER", "-in", kept.string(), "-noout"}).status,
      0);
  // Again, and from a fresh store on the same directory: known, nothing added.
  EXPECT_FALSE(store->trust_server_certificate(server.der(), {}));
  // A fresh store reads the trusted folder, so the server is still known.
  EXPECT_FALSE(open()->trust_server_certificate(server.der(), {}));
  EXPECT_EQ(count_files(store->trusted_dir()), 1u);
  EXPECT_EQ(count_files(store->rejected_dir()), 0u);
}

TEST_F(TrustOnFirstUse, RefusalTable) {
  auto store = open();
  const auto& trusted = crypto::test::server_certificate();
  const std::string address = "plc-7.example:4840";
  // Accepted and pinned at the address; pinned_path gives the file name for that address.
  ASSERT_FALSE(store->trust_server_certificate(trusted.certificate.der(), {.address = address}));
  const fs::path trusted_file = fs::directory_iterator(store->trusted_dir())->path();
  const fs::path pinned_file = store->pinned_path(address);
  ASSERT_TRUE(fs::exists(pinned_file));

  // Same application URI, new key and certificate: an impostor or a replaced certificate.
  const auto impostor = crypto::test::make_certificate("urn:test:server");
  // A validity of -1 years puts its end in the past, so it is refused as outside its validity
  // period.
  const auto expired = crypto::test::make_certificate("urn:test:expired", 2048, -1);
  Bytes bad_signature = crypto::test::make_certificate("urn:test:tampered").certificate.der();
  // The certificate still parses after the flip, so the refusal is for its signature, not for its
  // format.
  bad_signature[bad_signature.size() - 5] ^= 0x01;  // inside the signature value
  const auto other = crypto::test::make_certificate("urn:test:other");

  // An empty URI yields a certificate that names no application.
  const auto no_uri = crypto::test::make_certificate("");
  const auto elsewhere = crypto::test::make_certificate("urn:test:elsewhere");
  const auto elsewhere_too = crypto::test::make_certificate("urn:test:elsewhere-too");

  // status and text are what the refusal must carry. address and application_uri are the
  // endpoint's, left empty where the case does not use them.
  struct Case {
    const char* what;
    Bytes presented;
    Bytes endpoint;
    std::uint32_t status;
    std::string text;  // part of the message
    std::string address = {};
    std::optional<std::string> application_uri = {};
  } cases[] = {
      {"same URI, other certificate",
       impostor.certificate.der(),
       {},
       status_certificate_untrusted,
       "remove " + trusted_file.string()},
      {"expired",
       expired.certificate.der(),
       {},
       status_certificate_time_invalid,
       "outside its validity period"},
      {"bad signature", bad_signature, {}, status_certificate_invalid, "bad signature"},
      {"not the endpoint's", other.certificate.der(), trusted.certificate.der(),
       status_certificate_invalid, "not the certificate of the endpoint"},
      {"garbage",
       crypto::test::bytes_of("garbage"),
       {},
       status_certificate_invalid,
       "does not parse"},
      // Another application at a pinned address: refused although its URI is new.
      {"other certificate at the pinned address",
       elsewhere.certificate.der(),
       {},
       status_certificate_untrusted,
       "remove " + pinned_file.string(),
       address},
      {"other certificate at the pinned address, host in capitals",
       elsewhere_too.certificate.der(),
       {},
       status_certificate_untrusted,
       "remove " + pinned_file.string(),
       "PLC-7.example:4840"},
      {"URI other than the endpoint's",
       trusted.certificate.der(),
       {},
       status_certificate_uri_invalid,
       "names the application 'urn:test:server'",
       "",
       "urn:test:else"},
      {"no URI where the endpoint names one",
       no_uri.certificate.der(),
       {},
       status_certificate_uri_invalid,
       "names no application URI",
       "",
       "urn:test:server"},
  };
  // Each refusal adds exactly one copy to rejected, so the count rises by one per case while
  // trusted stays at the single accepted certificate. The capitals case shows that the host in an
  // address is matched without regard to case.
  std::size_t rejected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refusal =
        store->trust_server_certificate(c.presented, {.endpoint_certificate = c.endpoint,
                                                      .address = c.address,
                                                      .application_uri = c.application_uri});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_NE(refusal->message.find(c.text), std::string::npos) << refusal->message;
    EXPECT_EQ(count_files(store->rejected_dir()), ++rejected);
  }
  EXPECT_EQ(count_files(store->trusted_dir()), 1u);
  // The first server still passes, and the impostor passes once the user removed the file.
  EXPECT_FALSE(store->trust_server_certificate(trusted.certificate.der(), {}));
  // Removing the trusted file frees urn:test:server, so the impostor is accepted and kept. The
  // first server is then refused, because the impostor now holds that URI.
  fs::remove(trusted_file);
  EXPECT_FALSE(store->trust_server_certificate(impostor.certificate.der(), {}));
  EXPECT_TRUE(store->trust_server_certificate(trusted.certificate.der(), {}));
}

TEST_F(TrustOnFirstUse, AddressPinIsKeptAndCanBeRemoved) {
  auto store = open();
  const auto first = crypto::test::make_certificate("urn:test:first");
  const auto second = crypto::test::make_certificate("urn:test:second");
  // One IPv4 and one bracketed IPv6 address, each with a port.
  const std::string a = "127.0.0.1:4840", b = "[fe80::1]:4841";
  ASSERT_FALSE(store->trust_server_certificate(first.certificate.der(), {.address = a}));
  // Known certificate, same address: passes; a new application elsewhere: trusted and pinned there.
  EXPECT_FALSE(store->trust_server_certificate(first.certificate.der(), {.address = a}));
  // The address is pinned to the first certificate, so a new application there is refused.
  EXPECT_TRUE(store->trust_server_certificate(second.certificate.der(), {.address = a}));
  // At a fresh address, the already trusted second certificate is accepted and pinned.
  EXPECT_FALSE(store->trust_server_certificate(second.certificate.der(), {.address = b}));
  // Distinct addresses map to distinct files inside pinned_dir.
  EXPECT_NE(store->pinned_path(a), store->pinned_path(b));
  EXPECT_EQ(store->pinned_path(b).parent_path(), store->pinned_dir());
  EXPECT_EQ(crypto::test::read_bytes(store->pinned_path(b)), second.certificate.der());
  // Removing the pin named in the refusal accepts the new certificate there, and pins it.
  fs::remove(store->pinned_path(a));
  EXPECT_FALSE(store->trust_server_certificate(second.certificate.der(), {.address = a}));
  EXPECT_EQ(crypto::test::read_bytes(store->pinned_path(a)), second.certificate.der());
  // Address a is now pinned to the second certificate, so the first is refused there.
  EXPECT_TRUE(store->trust_server_certificate(first.certificate.der(), {.address = a}));
}

TEST_F(TrustOnFirstUse, CertificatesWithoutUriAreTrustedOneByOne) {
  // Nothing names the application, so each such certificate is a first use of its own.
  auto store = open();
  const auto a = crypto::test::make_certificate("");
  const auto b = crypto::test::make_certificate("");
  EXPECT_FALSE(a.certificate.application_uri());
  EXPECT_FALSE(store->trust_server_certificate(a.certificate.der(), {}));
  EXPECT_FALSE(store->trust_server_certificate(b.certificate.der(), {}));
  EXPECT_EQ(count_files(store->trusted_dir()), 2u);
}

TEST_F(TrustOnFirstUse, CheckingAloneKeepsNothingButRefusals) {
  // A certificate that only came in an unsigned answer is checked as a trusted one would be, but
  // kept and pinned only once the server proved itself (trust_server_certificate).
  auto store = open();
  const auto& server = crypto::test::server_certificate().certificate;
  const std::string a = "127.0.0.1:4840";
  // Accepted, yet no trusted or pinned file is written.
  EXPECT_FALSE(store->check_server_certificate(server.der(), {.address = a}));
  EXPECT_EQ(count_files(store->trusted_dir()), 0u);
  EXPECT_FALSE(fs::exists(store->pinned_path(a)));
  // So another certificate at that address and under that URI is not locked out by it.
  const auto other = crypto::test::make_certificate("urn:test:server");
  EXPECT_FALSE(store->trust_server_certificate(other.certificate.der(), {.address = a}));
  EXPECT_EQ(crypto::test::read_bytes(store->pinned_path(a)), other.certificate.der());
  // Refusals are checked and kept the same way.
  EXPECT_TRUE(store->check_server_certificate(server.der(), {.address = a}));
  EXPECT_EQ(count_files(store->rejected_dir()), 1u);
  EXPECT_EQ(count_files(store->trusted_dir()), 1u);
}

TEST_F(TrustOnFirstUse, RejectedKeepsTheLatestRefusalsOfACertificatesSize) {
  auto store = open();
  const auto now = fs::file_time_type::clock::now();
  // Fills rejected to its limit with mtimes rising with i, so earlier_1000 is the oldest and the
  // last one written is the newest.
  for (std::size_t i = 0; i < max_rejected_files; ++i) {
    const auto path = store->rejected_dir() / ("earlier_" + std::to_string(1000 + i) + ".der");
    std::ofstream(path) << "refused";
    fs::last_write_time(path, now - std::chrono::minutes(1000 - i));
  }
  const auto oldest = store->rejected_dir() / "earlier_1000.der";
  const auto next_oldest = store->rejected_dir() / "earlier_1001.der";

  // One refusal more: the oldest copy goes.
  ASSERT_TRUE(store->check_server_certificate(crypto::test::bytes_of("garbage"), {}));
  EXPECT_EQ(count_files(store->rejected_dir()), max_rejected_files);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(next_oldest));

  // Larger than a certificate can reasonably be: refused, not kept, nothing else removed.
  const Bytes huge(max_rejected_file_size + 1, 0x30);
  ASSERT_TRUE(store->check_server_certificate(huge, {}));
  EXPECT_EQ(count_files(store->rejected_dir()), max_rejected_files);
  EXPECT_TRUE(fs::exists(next_oldest));
}

TEST_F(TrustOnFirstUse, UnknownServersRefusedWhenAcceptanceIsOff) {
  // With acceptance off, an unknown server is refused as untrusted and only its copy in rejected
  // is written.
  auto store = open({.accept_unknown_servers = false});
  auto refusal =
      store->trust_server_certificate(crypto::test::server_certificate().certificate.der(), {});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, status_certificate_untrusted);
  EXPECT_EQ(count_files(store->trusted_dir()), 0u);
  EXPECT_EQ(count_files(store->rejected_dir()), 1u);
}

}  // namespace
}  // namespace vellora::opcua::pki
