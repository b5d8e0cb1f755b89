// Writes the seed inputs of the fuzz targets, made by our encoder from typical answers of a server:
//   opcua_fuzz_seeds decode <dir>  messages and values, each behind the decode target's mode byte
//   opcua_fuzz_seeds chunks <dir>  what a server sends on a channel with the policy None, behind
//                                  the chunk target's three limit bytes: the OpenSecureChannel
//                                  answer, then answers whole, cut into chunks, interleaved,
//                                  aborted, over the limits, and an ERR message
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "opcua/chunk_assembly.h"
#include "opcua/security_policy.h"
#include "opcua/structures.h"
#include "encoded.h"

using namespace vellora::opcua;
using vellora::opcua::testing::encoded_message;

namespace {

int written = 0;

void write_file(const std::filesystem::path& dir, const std::vector<uint8_t>& bytes) {
  auto path = dir / ("seed-" + std::to_string(written++));
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}


// The typical answers, and values for the decode target (mode 1 Variant, 2 DataValue).
struct Samples {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
};

Samples samples() {
  Samples out;
  auto message = [&](const auto& m) { out.messages.push_back(encoded_message(m)); };
  auto value = [&](uint8_t mode, const auto& v) {
    out.values.emplace_back(mode, encode_value(v).value());
  };

  DataValue dv;
  dv.value = Variant(String("text"));
  dv.status = StatusCode(0x40920000);
  dv.source_timestamp = DateTime{132000000000000000};
  dv.server_picoseconds = 5;

  ReadResponse read;
  read.results = {dv, DataValue{Variant(1.5)}, DataValue{Variant(int32_t{-3})}};
  DiagnosticInfo diag;
  diag.symbolic_id = 1;
  diag.additional_info = String("x");
  diag.inner_diagnostic_info = DiagnosticInfo{std::nullopt, 2};
  read.diagnostic_infos = {diag};
  message(read);

  BrowseResponse browse;
  BrowseResult& result = browse.results.emplace_back();
  result.continuation_point = ByteString(std::vector<uint8_t>{1, 2, 3});
  ReferenceDescription ref;
  ref.node_id = ExpandedNodeId{NodeId(2, "Motor"), String("urn:x"), 1};
  ref.browse_name = QualifiedName{2, String("Motor")};
  ref.display_name = LocalizedText{String("en"), String("Motor")};
  ref.node_class = NodeClass::Object;
  result.references = {ref};
  message(browse);

  PublishResponse publish;
  DataChangeNotification change;
  change.monitored_items = {MonitoredItemNotification{7, dv}};
  publish.notification_message.notification_data = {make_extension_object(change)};
  publish.available_sequence_numbers = {1, 2};
  message(publish);

  GetEndpointsResponse endpoints;
  EndpointDescription endpoint;
  endpoint.endpoint_url = String("opc.tcp://127.0.0.1:4840");
  endpoint.security_mode = MessageSecurityMode::None;
  endpoint.user_identity_tokens = {UserTokenPolicy{String("anon"), UserTokenType::Anonymous}};
  endpoints.endpoints = {endpoint};
  message(endpoints);

  ServiceFault fault;
  fault.response_header.service_result = status::BadSessionIdInvalid;
  message(fault);

  value(1, Variant::array_of(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}));
  value(1, Variant::array(BuiltinType::Variant,
                          {Variant(NodeId(3, Guid{1, 2, 3, {}})),
                           Variant(LocalizedText{String(), String("")}), Variant(diag)}));
  KeyValuePair kv{QualifiedName{1, String("k")}, Variant(dv)};
  value(1, Variant(make_extension_object(kv)));
  ExtensionObject unknown{NodeId(5, "vendor"), ExtensionObject::Body::ByteString,
                          ByteString(std::vector<uint8_t>{9, 9})};
  value(1, Variant(unknown));
  value(2, dv);
  return out;
}

// The chunks a server sends on one channel, with the policy None.
class ServerStream {
 public:
  static constexpr uint32_t kChannel = 7, kToken = 3;

  // The limit bytes select, in the chunk target's tables, the client's message size, chunk count
  // and chunk size.
  ServerStream(uint8_t message_size, uint8_t chunk_count, uint8_t chunk_size)
      : out_{message_size, chunk_count, chunk_size} {}

  void open(uint32_t request_id) {
    OpenSecureChannelResponse r;
    r.security_token.channel_id = kChannel;
    r.security_token.token_id = kToken;
    r.security_token.revised_lifetime = 600000;
    r.server_nonce = ByteString::empty_value();
    chunk("OPN", 'F', request_id, encoded_message(r));
  }
  // One message in chunks of at most `piece` body bytes.
  void message(uint32_t request_id, std::span<const uint8_t> body, std::size_t piece) {
    do {
      auto part = body.first(std::min(piece, body.size()));
      body = body.subspan(part.size());
      chunk("MSG", body.empty() ? 'F' : 'C', request_id, part);
    } while (!body.empty());
  }
  void abort(uint32_t request_id, StatusCode status, const std::string& reason) {
    std::vector<uint8_t> body;
    Encoder e(body);
    encode(e, status);
    encode(e, String(reason));
    chunk("MSG", 'A', request_id, body);
  }
  void error(StatusCode status, const std::string& reason) {
    std::vector<uint8_t> bytes(kMessageHeaderSize);
    Encoder e(bytes);
    encode(e, status);
    encode(e, String(reason));
    header(bytes, "ERR", 'F');
    append(bytes);
  }
  void chunk(const char (&type)[4], char chunk_type, uint32_t request_id,
             std::span<const uint8_t> body) {
    std::vector<uint8_t> bytes(kMessageHeaderSize);
    Encoder e(bytes);
    encode(e, kChannel);
    if (type[0] == 'O') {
      encode(e, String(std::string(kSecurityPolicyNoneUri)));
      encode(e, ByteString());
      encode(e, ByteString());
    } else {
      encode(e, kToken);
    }
    encode(e, sequence_);
    encode(e, request_id);
    sequence_ = sequence_ > SequenceCheck::kWrapAbove ? 1 : sequence_ + 1;
    bytes.insert(bytes.end(), body.begin(), body.end());
    header(bytes, type, chunk_type);
    append(bytes);
  }
  // The next chunks' sequence numbers start here (to cross the wrap).
  void set_sequence(uint32_t next) { sequence_ = next; }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  static void header(std::vector<uint8_t>& chunk, const char (&type)[4], char chunk_type) {
    std::memcpy(chunk.data(), type, 3);
    chunk[3] = static_cast<uint8_t>(chunk_type);
    uint32_t size = static_cast<uint32_t>(chunk.size());
    std::memcpy(chunk.data() + 4, &size, 4);
  }
  void append(const std::vector<uint8_t>& chunk) {
    out_.insert(out_.end(), chunk.begin(), chunk.end());
  }

  std::vector<uint8_t> out_;
  uint32_t sequence_ = 1;
};

void decode_seeds(const std::filesystem::path& dir, const Samples& s) {
  for (const auto& m : s.messages) {
    std::vector<uint8_t> file{0};
    file.insert(file.end(), m.begin(), m.end());
    write_file(dir, file);
  }
  for (const auto& [mode, v] : s.values) {
    std::vector<uint8_t> file{mode};
    file.insert(file.end(), v.begin(), v.end());
    write_file(dir, file);
  }
}

void chunk_seeds(const std::filesystem::path& dir, const Samples& s) {
  // Limit bytes: 6 = 65536-byte messages, 2 = 100-byte messages; 0 = any chunk count, 2 = two
  // chunks; 0 = 8192-byte chunks.
  const auto& read = s.messages[0];
  const auto& browse = s.messages[1];
  // Each answer whole, then cut into small chunks.
  for (std::size_t piece : {std::size_t{1} << 16, std::size_t{40}}) {
    ServerStream st(6, 0, 0);
    st.open(1);
    uint32_t id = 2;
    for (const auto& m : s.messages) st.message(id++, m, piece);
    write_file(dir, st.bytes());
  }
  {  // Two answers interleaved chunk by chunk, and an answer to a request never sent.
    ServerStream st(6, 0, 0);
    st.open(1);
    std::span<const uint8_t> a(read), b(browse);
    const std::size_t piece = 48;
    while (!a.empty() || !b.empty()) {
      for (auto [id, rest] : {std::pair{2u, &a}, std::pair{3u, &b}}) {
        if (rest->empty()) continue;
        auto part = rest->first(std::min(piece, rest->size()));
        *rest = rest->subspan(part.size());
        st.chunk("MSG", rest->empty() ? 'F' : 'C', id, part);
      }
    }
    st.message(99, read, 1 << 16);
    write_file(dir, st.bytes());
  }
  {  // An answer aborted after its first chunk, then one that completes.
    ServerStream st(6, 0, 0);
    st.open(1);
    st.chunk("MSG", 'C', 2, std::span(read).first(32));
    st.abort(2, status::BadResponseTooLarge, "The response is too large");
    st.message(3, read, 64);
    write_file(dir, st.bytes());
  }
  {  // Over the message size, then over the chunk count.
    ServerStream small_size(2, 0, 0);
    small_size.open(1);
    small_size.message(2, browse, 40);
    small_size.message(3, std::span(read).first(60), 30);
    write_file(dir, small_size.bytes());
    ServerStream few_chunks(6, 2, 0);
    few_chunks.open(1);
    few_chunks.message(2, read, 40);
    few_chunks.message(3, read, 1 << 16);
    write_file(dir, few_chunks.bytes());
  }
  {  // Sequence numbers across the wrap, then the server ends the connection with ERR.
    ServerStream st(6, 0, 0);
    st.set_sequence(SequenceCheck::kWrapAbove - 1);
    st.open(1);
    st.message(2, read, 64);
    st.error(status::BadServerHalted, "Server shutting down");
    write_file(dir, st.bytes());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string kind = argv[1];
  std::filesystem::path dir(argv[2]);
  std::filesystem::create_directories(dir);
  const Samples s = samples();
  if (kind == "decode")
    decode_seeds(dir, s);
  else if (kind == "chunks")
    chunk_seeds(dir, s);
  else
    return 2;
  std::printf("%d seeds\n", written);
  return 0;
}
