/*
 * Fetches one https address with libcurl and streams the final answer into an HttpsReceiver.
 * on_header detects the end of the head that is neither interim nor a followed redirect and passes
 * its status and announced length; on_body forwards body chunks only after that; on_progress polls
 * a cancel flag. One Transfer shared by all callbacks carries the curl handle, receiver, cancel
 * flag and extra CA certificates, and records whether the receiver was reached or asked to stop.
 * https_get turns curl's result and those flags into an HttpsOutcome kind, while setup failures
 * come back as Error.
 */
#include "commands/update/https_get.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vellora::commands::update {

namespace {

struct Phrase {
  long status;
  const char* text;
};

// Searched linearly by status_text; a status missing from the table gets a generic text instead.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// curl_global_init must run once before easy handles are used and is not thread-safe, so every
// call goes through this once flag.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificates of a PEM file; an unreadable file or one without certificates fails.
Result<std::vector<X509Ptr>> read_certificates(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // Reading stops at the first block that is not a certificate, which at end of file is normal, so
  // the error queue is cleared rather than reported; a file whose first block is not a certificate
  // yields none and fails below.
  ERR_clear_error();
  if (certs.empty()) return Error{fmt::format("no PEM certificate in {}", path)};
  return certs;
}

// State shared by every callback of one transfer through its user pointer; it lives on https_get's
// stack for the whole of curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  HttpsReceiver* receiver = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const std::vector<X509Ptr>* extra_certs = nullptr;
  bool location_seen = false;  // the answer being read names a redirect target
  bool answered = false;       // the final answer's head has been handed on
  // Set when the receiver refused a head or chunk; https_get checks it before curl's result so a
  // refusal is not reported as a network failure.
  bool stopped = false;
};

// A head ends with an empty line; interim (1xx) heads and redirects that curl follows are skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new head, so a Location seen in an earlier head does not carry over
  // into this one.
  if (line.starts_with("HTTP/")) {
    t.location_seen = false;
    return n;
  }
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t.location_seen = true;
    return n;
  }
  // Only the blank line that ends a head goes on; every other header line is simply consumed.
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Interim heads such as 100 Continue are followed by the real answer, so they are skipped.
  if (status < 200) return n;
  // A 3xx with Location is skipped because curl follows it and another head arrives; a 304, or a
  // 3xx without Location, is the final answer.
  if (status >= 300 && status < 400 && status != 304 && t.location_seen) return n;
  curl_off_t length = -1;
  // A length of -1 means none was announced, as with chunked bodies, and announced then stays
  // empty.
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.answered = true;
  std::optional<std::uint64_t> announced;
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  if (!t.receiver->on_answer(status, announced)) {
    t.stopped = true;
    // Returning this makes curl abort with a write error; stopped records that the receiver chose
    // it.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.answered) return n;  // the body of a redirect that is being followed
  if (!t.receiver->on_body(std::string_view(data, n))) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // A nonzero return makes curl abort the transfer; with no stopped flag, https_get then reports
  // NoAnswer or BodyFailed depending on whether the head had been handed on.
  return t.cancel && t.cancel->load() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // The certificates join the authorities curl has already placed in this store, rather than
  // replacing them.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *t.extra_certs) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate the store holds already is not a failure
  return CURLE_OK;
}

}  // namespace

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  for (const auto& p : kPhrases)
    if (p.status == status) return fmt::format("{} {}", status, p.text);
  return fmt::format("{} <unknown status code>", status);
}

Result<HttpsOutcome> https_get(const std::string& url, const HttpsOptions& options,
                               HttpsReceiver& receiver) {
  init_curl_once();
  std::vector<X509Ptr> extra_certs;
  if (!options.extra_ca_file.empty())
    extra_certs = VL_TRY(read_certificates(options.extra_ca_file));
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error{"libcurl could not create a transfer"};
  // A non-https address is answered as NoAnswer rather than an Error, on top of the protocol
  // limits set below.
  if (!starts_with_https(url))
    return HttpsOutcome{HttpsOutcome::Kind::NoAnswer,
                        fmt::format("only https addresses are allowed: {}", url)};

  Transfer t;
  t.curl = curl.get();
  t.receiver = &receiver;
  t.cancel = options.cancel;
  t.extra_certs = &extra_certs;
  char errors[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  bool set = true;
  // Every setopt result is folded into set, so one check after all settings catches any rejected
  // option; once one fails, the later ones are not attempted.
  auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(c, o, v) == CURLE_OK; };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 10L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which is needed when transfers run off the
  // main thread.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errors);
  // A total_timeout of zero tells curl to set no overall limit.
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout.count() > 0)
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  // The context callback is only installed when there are certificates to add.
  if (!extra_certs.empty()) {
    opt(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    opt(CURLOPT_SSL_CTX_DATA, &t);
  }
  if (!set) return Error{"libcurl refused a setting of the transfer"};

  const CURLcode rc = curl_easy_perform(c);
  // Checked first, since a receiver's refusal also makes curl return an error code.
  if (t.stopped) return HttpsOutcome{HttpsOutcome::Kind::Stopped, {}};
  if (rc != CURLE_OK) {
    // curl's error buffer usually names the cause more precisely than the generic text for rc.
    std::string text = errors[0] ? errors : curl_easy_strerror(rc);
    // A failure after the head was handed on, such as a dropped connection or a cancel mid-body,
    // is BodyFailed; one before it is NoAnswer.
    return HttpsOutcome{t.answered ? HttpsOutcome::Kind::BodyFailed : HttpsOutcome::Kind::NoAnswer,
                        std::move(text)};
  }
  // A transfer can end without error yet never reach a final head that passes on_header's checks.
  if (!t.answered)
    return HttpsOutcome{HttpsOutcome::Kind::NoAnswer, "the answer had no complete head"};
  return HttpsOutcome{HttpsOutcome::Kind::Done, {}};
}

}  // namespace vellora::commands::update
