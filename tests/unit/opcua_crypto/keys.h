#pragma once
// RSA keys shared by the tests of one binary: generating them is the slow part.
#include <gtest/gtest.h>

#include "opcua/crypto/rsa.h"

namespace vellora::opcua::crypto::test {

inline const RsaKey& key_2048() {
  static const RsaKey k = RsaKey::generate(2048).value();
  return k;
}
// Longer than 2048 bits: chunks signed with it carry the extra padding byte.
inline const RsaKey& key_3072() {
  static const RsaKey k = RsaKey::generate(3072).value();
  return k;
}
inline const RsaKey& other_key_2048() {
  static const RsaKey k = RsaKey::generate(2048).value();
  return k;
}

}  // namespace vellora::opcua::crypto::test
