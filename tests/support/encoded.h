#pragma once
// A service message as it travels: the NodeId of its binary encoding, then the body. Used where a
// test, seed or benchmark needs the bytes a peer would send or receive.
#include <cstdint>
#include <vector>

#include "opcua/structures.h"

namespace vellora::opcua::testing {

template <class T>
std::vector<std::uint8_t> encoded_message(const T& message) {
  std::vector<std::uint8_t> out;
  Encoder e(out);
  encode_message(e, message);
  return out;
}

}  // namespace vellora::opcua::testing
