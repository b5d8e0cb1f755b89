// Writes the fuzz target's seed inputs: typical messages and values, each behind its mode byte.
#include <cstdio>
#include <filesystem>
#include <string>

#include "opcua/structures.h"

using namespace vellora::opcua;

namespace {

int written = 0;

void write(const std::filesystem::path& dir, uint8_t mode, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> file{mode};
  file.insert(file.end(), bytes.begin(), bytes.end());
  auto path = dir / ("seed-" + std::to_string(written++));
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
}

template <class T>
void message(const std::filesystem::path& dir, const T& m) {
  std::vector<uint8_t> out;
  Encoder e(out);
  encode_message(e, m);
  write(dir, 0, out);
}

template <class T>
void value(const std::filesystem::path& dir, uint8_t mode, const T& v) {
  write(dir, mode, encode_value(v).value());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);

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
  message(dir, read);

  BrowseResponse browse;
  BrowseResult& result = browse.results.emplace_back();
  result.continuation_point = ByteString(std::vector<uint8_t>{1, 2, 3});
  ReferenceDescription ref;
  ref.node_id = ExpandedNodeId{NodeId(2, "Motor"), String("urn:x"), 1};
  ref.browse_name = QualifiedName{2, String("Motor")};
  ref.display_name = LocalizedText{String("en"), String("Motor")};
  ref.node_class = NodeClass::Object;
  result.references = {ref};
  message(dir, browse);

  PublishResponse publish;
  DataChangeNotification change;
  change.monitored_items = {MonitoredItemNotification{7, dv}};
  publish.notification_message.notification_data = {make_extension_object(change)};
  publish.available_sequence_numbers = {1, 2};
  message(dir, publish);

  GetEndpointsResponse endpoints;
  EndpointDescription endpoint;
  endpoint.endpoint_url = String("opc.tcp://127.0.0.1:4840");
  endpoint.security_mode = MessageSecurityMode::None;
  endpoint.user_identity_tokens = {UserTokenPolicy{String("anon"), UserTokenType::Anonymous}};
  endpoints.endpoints = {endpoint};
  message(dir, endpoints);

  ServiceFault fault;
  fault.response_header.service_result = status::BadSessionIdInvalid;
  message(dir, fault);

  value(dir, 1, Variant::array_of(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}));
  value(dir, 1,
        Variant::array(BuiltinType::Variant,
                       {Variant(NodeId(3, Guid{1, 2, 3, {}})),
                        Variant(LocalizedText{String(), String("")}), Variant(diag)}));
  KeyValuePair kv{QualifiedName{1, String("k")}, Variant(dv)};
  value(dir, 1, Variant(make_extension_object(kv)));
  ExtensionObject unknown{NodeId(5, "vendor"), ExtensionObject::Body::ByteString,
                          ByteString(std::vector<uint8_t>{9, 9})};
  value(dir, 1, Variant(unknown));
  value(dir, 2, dv);
  std::printf("%d seeds\n", written);
  return 0;
}
