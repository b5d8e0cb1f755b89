#pragma once
// One HTTPS GET through libcurl, blocking: for the runtime's blocking pool only. Every request uses
// a client built for it alone, sends no header, agent or credentials of ours, accepts https only
// (also for redirects) and verifies the server's certificate and host name against the system's
// trust store, plus the extra certificates given.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace vellora::commands::update {

struct HttpsOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: only the total limit applies
  std::chrono::milliseconds total_timeout{0};    // the whole exchange, body included
  std::string extra_ca_file;                     // PEM file of further trusted certificates, or ""
  const std::atomic<bool>* cancel = nullptr;     // the transfer gives up soon after it turns true
};

// Receives the final answer of one GET, on the calling thread. Returning false stops the transfer.
class HttpsReceiver {
 public:
  virtual ~HttpsReceiver() = default;
  // The status and the body's announced length, before any of the body.
  virtual bool on_answer(long status, std::optional<std::uint64_t> length) = 0;
  // The body, piece by piece, in order.
  virtual bool on_body(std::string_view piece) = 0;
};

struct HttpsOutcome {
  enum class Kind {
    Done,        // the whole body was received
    NoAnswer,    // no answer arrived: refused, unreachable, TLS, time limit, not https
    Stopped,     // the receiver stopped it
    BodyFailed,  // the answer arrived, reading its body failed (time limit included)
  };
  Kind kind = Kind::Done;
  std::string text;  // the client's description for NoAnswer and BodyFailed
};

// Fails only when the client cannot be built (the text says why).
Result<HttpsOutcome> https_get(const std::string& url, const HttpsOptions& options,
                               HttpsReceiver& receiver);

// "404 Not Found"; a status without a standard phrase gives "599 <unknown status code>".
std::string status_text(long status);

}  // namespace vellora::commands::update
