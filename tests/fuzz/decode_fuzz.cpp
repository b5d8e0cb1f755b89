// libFuzzer target for the binary decoder. The first byte picks what the rest is read as: a
// service message (encoding id + body), a Variant, a DataValue, or the body of one structure
// chosen by the second byte. Whatever decodes must encode again, and what that encoding decodes to
// must encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "opcua/structures.h"

using namespace vellora::opcua;

namespace {

DecodeLimits fuzz_limits() {
  DecodeLimits limits;
  limits.max_string_length = 1 << 16;
  limits.max_byte_string_length = 1 << 16;
  limits.max_array_length = 1 << 16;
  // One fixed budget, so that a value decoded from an input with trailing bytes also decodes from
  // its shorter re-encoding.
  limits.decoded_bytes_per_wire_byte = UINT32_MAX;
  limits.max_decoded_bytes = 64u << 20;
  return limits;
}

[[noreturn]] void fail() { std::abort(); }

// A value the decoder gave back that the encoder refuses must be one the standard forbids writing.
void check_refusal(const UaError& e) {
  if (e.status != status::BadEncodingError) fail();
}

template <class T>
void round_trip(std::span<const uint8_t> input) {
  Decoder d(input, fuzz_limits());
  T value{};
  decode(d, value);
  if (!d.ok()) return;
  if (d.position() > input.size()) fail();
  auto first = encode_value(value);
  if (!first.ok()) return check_refusal(first.error());
  auto again = decode_value<T>(*first, fuzz_limits());
  if (!again.ok()) fail();
  auto second = encode_value(*again);
  if (!second.ok() || *second != *first) fail();
}

void structure_round_trip(const StructureCodec& codec, std::span<const uint8_t> input) {
  Decoder d(input, fuzz_limits());
  auto value = codec.decode(d);
  if (!value) return;
  std::vector<uint8_t> first;
  Encoder e(first);
  codec.encode(e, value.get());
  if (!e.ok()) return check_refusal(e.error());
  Decoder d2(first, fuzz_limits());
  auto again = codec.decode(d2);
  if (!again) fail();
  std::vector<uint8_t> second;
  Encoder e2(second);
  codec.encode(e2, again.get());
  if (!e2.ok() || second != first) fail();
}

void message(std::span<const uint8_t> input) {
  auto decoded = decode_message(input, fuzz_limits());
  if (!decoded.ok() || !decoded->is_decoded()) return;
  structure_round_trip(*decoded->decoded_type, decoded->body.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      message(rest);
      break;
    case 1:
      round_trip<Variant>(rest);
      break;
    case 2:
      round_trip<DataValue>(rest);
      break;
    default: {
      auto codecs = structure_codecs();
      structure_round_trip(codecs[rest[0] % codecs.size()], rest.subspan(1));
      break;
    }
  }
  return 0;
}
