#pragma once
// Byte buffers as the cryptography sees them: owned vectors in, owned vectors out, views for input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellora::opcua::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// Overwrites a buffer that held a secret before it is released.
void wipe(Bytes& b);

}  // namespace vellora::opcua::crypto
