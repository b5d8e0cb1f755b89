/*
 * Pools spent body buffers: take() reuses the last one given back, cleared but with its capacity,
 * and give_back() keeps a buffer only within the count and capacity caps.
 */
#include "opcua/request_body.h"

namespace vellora::opcua {

std::vector<std::uint8_t> EncodeBuffers::take() {
  if (free_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(free_.back());
  free_.pop_back();
  buffer.clear();
  return buffer;
}

void EncodeBuffers::give_back(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kLargestKept || free_.size() >= kKept) return;
  free_.push_back(std::move(buffer));
}

}  // namespace vellora::opcua
