// libFuzzer target for the receiving side of a channel under the policy None: the bytes a server
// sends, cut into chunks by their own message headers, go through the same parsing and assembly
// as in SecureChannel. The first three bytes choose the client's limits (message size, chunk
// count, chunk size), so every limit is crossed somewhere.
//
// Beside never crashing, every step is checked against a plain model of what assembly must do:
// a completed message is exactly the concatenation of its chunk bodies and within the limits, a
// message over them fails just its request, and what partial messages hold never exceeds the
// bound the assembler promises.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "opcua/chunk_assembly.h"

using namespace vellora::opcua;

namespace {

[[noreturn]] void fail() { std::abort(); }
void check(bool ok) {
  if (!ok) fail();
}

constexpr std::uint32_t kMessageSizes[] = {0, 1, 100, 1000, 4096, 8192, 65536, 1u << 20};
constexpr std::uint32_t kChunkCounts[] = {0, 1, 2, 3, 4, 8, 16, 255};
constexpr std::uint32_t kChunkSizes[] = {8192, 4096, 256, 65535};

// What the assembler must do, written the plainest way.
class Model {
 public:
  explicit Model(AssemblyLimits limits) : limits_(limits) {}

  // The outcome expected for one C or F chunk: nothing (going on), a message, a failed request, or
  // the end of the channel.
  enum class Expect { More, Message, TooLarge, Fatal };
  Expect add(char chunk_type, std::uint32_t id, std::span<const std::uint8_t> body,
             std::vector<std::uint8_t>& message) {
    auto it = partial_.find(id);
    if (it == partial_.end()) {
      if (partial_.size() >= ChunkAssembler::kMaxPartialMessages) return Expect::Fatal;
      it = partial_.emplace(id, Partial{}).first;
    }
    Partial& p = it->second;
    ++p.chunks;
    if (!p.too_large) {
      const bool over_count = limits_.max_chunk_count != 0 && p.chunks > limits_.max_chunk_count;
      const bool over_size =
          limits_.max_message_size != 0 && p.body.size() + body.size() > limits_.max_message_size;
      if (over_count || over_size) {
        held_ -= p.body.size();
        p.body.clear();
        p.too_large = true;
      } else if (limits_.max_message_size != 0 && held_ + body.size() > limits_.max_message_size) {
        return Expect::Fatal;
      } else {
        p.body.insert(p.body.end(), body.begin(), body.end());
        held_ += body.size();
      }
    }
    if (chunk_type == 'C') return Expect::More;
    const bool too_large = p.too_large;
    message = std::move(p.body);
    held_ -= message.size();
    partial_.erase(it);
    return too_large ? Expect::TooLarge : Expect::Message;
  }

  void abort(std::uint32_t id) {
    auto it = partial_.find(id);
    if (it == partial_.end()) return;
    held_ -= it->second.body.size();
    partial_.erase(it);
  }

  std::size_t partial_messages() const { return partial_.size(); }
  std::size_t held() const { return held_; }

 private:
  struct Partial {
    std::vector<std::uint8_t> body;
    std::uint64_t chunks = 0;
    bool too_large = false;
  };
  AssemblyLimits limits_;
  std::map<std::uint32_t, Partial> partial_;
  std::size_t held_ = 0;
};

// One MSG or OPN chunk through the headers and the assembler; false when the channel would end.
bool take(std::span<const std::uint8_t> chunk, const MessageHeader& header, SequenceCheck& sequence,
          ChunkAssembler& assembler, Model& model) {
  const bool asymmetric = header.message_type[0] == 'O';
  DecodeLimits decode_limits;
  auto security = parse_security_header(chunk, asymmetric, decode_limits);
  if (!security) return false;
  check(security->size <= chunk.size());
  auto seq = parse_sequence_header(chunk.subspan(security->size));
  if (!seq) return false;
  if (!sequence.accept(seq->sequence_number)) return false;
  auto body = chunk.subspan(security->size + kSequenceHeaderSize);
  const std::uint32_t id = seq->request_id;
  auto got = assembler.add(header.chunk_type, id, body);

  if (header.chunk_type == 'A') {
    model.abort(id);
    auto reported = parse_error_body(body, status::BadUnexpectedError);
    if (!reported) {
      check(!got && got.error().status == status::BadDecodingError);
      return false;
    }
    check(got && *got && (*got)->request_id == id && !(*got)->body);
    const UaError& e = (*got)->body.error();
    check(e.status.is_bad() && e.status == reported->status && e.message == reported->message);
    check(e.message.size() <= kMaxReasonLength);
  } else {
    std::vector<std::uint8_t> expected;
    switch (model.add(header.chunk_type, id, body, expected)) {
      case Model::Expect::Fatal:
        check(!got);
        return false;
      case Model::Expect::More:
        check(got && !*got);
        break;
      case Model::Expect::TooLarge:
        check(got && *got && (*got)->request_id == id && !(*got)->body);
        check((*got)->body.error().status == status::BadResponseTooLarge);
        break;
      case Model::Expect::Message: {
        check(got && *got && (*got)->request_id == id && (*got)->body);
        const auto& message = *(*got)->body;
        check(message == expected);
        const auto& lim = assembler.limits();
        check(lim.max_message_size == 0 || message.size() <= lim.max_message_size);
        break;
      }
    }
  }
  // What partial messages hold is what the model holds, and within the promised bound.
  check(assembler.partial_messages() == model.partial_messages());
  check(assembler.bytes_held() == model.held());
  check(assembler.partial_messages() <= ChunkAssembler::kMaxPartialMessages);
  const auto& lim = assembler.limits();
  check(lim.max_message_size == 0 || assembler.bytes_held() <= lim.max_message_size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  AssemblyLimits limits{kMessageSizes[data[0] & 7], kChunkCounts[data[1] & 7]};
  const std::uint32_t max_chunk = kChunkSizes[data[2] & 3];
  ChunkAssembler assembler(limits);
  Model model(limits);
  SequenceCheck sequence;
  std::span<const std::uint8_t> stream(data + 3, size - 3);
  while (stream.size() >= kMessageHeaderSize) {
    auto header = parse_message_header(stream.first<kMessageHeaderSize>(), max_chunk);
    if (!header) break;
    check(header->size >= kMessageHeaderSize && header->size <= max_chunk);
    if (header->size > stream.size()) break;  // the rest has not arrived
    auto chunk = stream.first(header->size);
    stream = stream.subspan(header->size);
    const auto& type = header->message_type;
    if (type[0] == 'E') {
      auto error = parse_error_body(chunk.subspan(kMessageHeaderSize), status::BadTcpInternalError);
      if (error) check(error->status.is_bad() && error->message.size() <= kMaxReasonLength);
      break;
    }
    if (type[0] != 'M' && type[0] != 'O') break;  // ACK or CLO: the channel refuses them
    if (!take(chunk, *header, sequence, assembler, model)) break;
  }
  return 0;
}
