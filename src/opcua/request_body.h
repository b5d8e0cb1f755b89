#pragma once
// How a session turns a service request into the body it sends: the header filled in and the
// message encoded into a buffer taken from the session's own pool.
#include <cstdint>
#include <vector>

#include "opcua/error.h"
#include "opcua/structures.h"

namespace vellora::opcua {

// The buffers that request bodies are encoded into. A body is handed back once it has been sent and
// its buffer serves a later request with the capacity it grew to, so a large request is not
// encoded into fresh pages (the allocator returns large blocks to the kernel on every free) and a
// small one does not grow its buffer step by step. Not thread-safe: one owner (a session's strand).
class EncodeBuffers {
 public:
  // An empty buffer, with the capacity of an earlier body when one is free.
  std::vector<std::uint8_t> take();
  // A body that is no longer needed.
  void give_back(std::vector<std::uint8_t> buffer);

  // Buffers kept for reuse at most, and the largest capacity kept: a rare huge request does not
  // hold its memory for the rest of the session.
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kLargestKept = std::size_t{16} << 20;

 private:
  std::vector<std::vector<std::uint8_t>> free_;
};

// Encodes `request` with `header` as its request header after what `out` holds.
template <class Request>
UaResult<void> encode_request_body(std::vector<std::uint8_t>& out, Request& request,
                                   const RequestHeader& header) {
  request.request_header = header;
  Encoder e(out);
  encode_message(e, request);
  if (!e.ok()) return e.error();
  return {};
}

}  // namespace vellora::opcua
