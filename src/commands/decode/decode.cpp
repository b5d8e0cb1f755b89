#include "commands/decode/decode.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <unordered_map>

#include "commands/browse/browse.h"
#include "commands/browse/node_arg.h"
#include "commands/browse/read.h"
#include "convert/data_type_name.h"
#include "opcua/node_ids.h"
#include "opcua/operation_limits.h"
#include "opcua/session.h"
#include "runtime/blocking.h"

namespace vellora::commands {

using convert::FieldEncoding;
using convert::FieldLayout;
using convert::StructureLayout;
using opcua::NodeId;

namespace {

// Nested server structures are followed this deep; deeper ones keep their marker.
constexpr int kMaxNestedLayouts = 4;
// Supertypes followed from a field's type towards a type whose encoding is known.
constexpr int kMaxSupertypeSteps = 16;
// Conversions of more field values or more body bytes than this run on the blocking pool: the
// worker beside the session (which may be the one reading the host's input) goes on with other
// commands meanwhile. A long text or byte string costs its bytes however few fields hold it.
constexpr std::size_t kInlineFieldValues = 20000;
constexpr std::size_t kInlineBodyBytes = std::size_t{64} << 10;

opcua::BrowseDescription browse_of(NodeId node, opcua::BrowseDirection direction,
                                   std::uint32_t reference_type, bool subtypes) {
  opcua::BrowseDescription d;
  d.node_id = std::move(node);
  d.browse_direction = direction;
  d.reference_type_id = NodeId(reference_type);
  d.include_subtypes = subtypes;
  d.node_class_mask = 0xFF;
  d.result_mask = 0x7F;
  return d;
}

opcua::ReadValueId read_of(NodeId node, std::uint32_t attribute) {
  opcua::ReadValueId r;
  r.node_id = std::move(node);
  r.attribute_id = attribute;
  return r;
}

// Read by the declared type alone. (A plain function: g++ 12 mishandles brace-initialised
// aggregates inside coroutines.)
FieldEncoding declared() { return FieldEncoding(); }

FieldEncoding builtin(std::uint8_t type) {
  FieldEncoding e;
  e.kind = FieldEncoding::Kind::Builtin;
  e.builtin = type;
  return e;
}

// Works out how the fields of structure types are encoded, asking the server about types it does
// not know by their id alone. Answers are kept for the one command.
class LayoutFinder {
 public:
  explicit LayoutFinder(std::shared_ptr<opcua::Session> session) : session_(std::move(session)) {}

  // The layout of `type`: HasComponent children and their data types, else the DataTypeDefinition,
  // else, for a structure of namespace 0 that the server describes neither way, the stack's own.
  // Fails with `structure_layout_too_large_text()` once more types than kMaxLayoutTypes were asked
  // about.
  asio::awaitable<Result<StructureLayout>> layout(NodeId type, int depth) {
    auto out = co_await layout_of(std::move(type), depth);
    if (too_many_types_) co_return Error{structure_layout_too_large_text()};
    co_return out;
  }

 private:
  // Counts one more type node that the server is asked about; false (from then on) past the bound.
  bool ask_about_type() {
    if (types_asked_ >= kMaxLayoutTypes) too_many_types_ = true;
    if (too_many_types_) return false;
    ++types_asked_;
    return true;
  }

  asio::awaitable<Result<StructureLayout>> layout_of(NodeId type, int depth) {
    StructureLayout out;
    if (!ask_about_type()) co_return out;
    auto refs = co_await browse_all(
        session_, browse_of(type, opcua::BrowseDirection::Forward, opcua::ids::HasComponent, true));
    if (!refs) co_return std::move(refs).take_error();
    if (!refs->empty()) {
      std::vector<opcua::ReadValueId> nodes;
      for (const auto& r : *refs)
        nodes.push_back(read_of(r.node_id.node_id, opcua::attribute_ids::DataType));
      auto types = co_await opcua::read_within_limits(session_, std::move(nodes));
      if (!types) co_return types.error().to_error();
      for (std::size_t i = 0; i < refs->size(); ++i) {
        FieldLayout f;
        const auto& name = (*refs)[i].browse_name.name;
        f.name = name.is_null() ? "[null]" : name.str();
        const NodeId* t =
            i < types->size() && (*types)[i].value ? (*types)[i].value->get_if<NodeId>() : nullptr;
        f.data_type = t ? *t : NodeId(opcua::ids::BaseDataType);
        out.fields.push_back(std::move(f));
      }
    } else {
      std::vector<opcua::ReadValueId> nodes;
      nodes.push_back(read_of(type, opcua::attribute_ids::DataTypeDefinition));
      auto definition = co_await opcua::read_within_limits(session_, std::move(nodes));
      if (!definition) co_return definition.error().to_error();
      const opcua::StructureDefinition* d = nullptr;
      if (!definition->empty() && (*definition)[0].value)
        if (auto* eo = (*definition)[0].value->get_if<opcua::ExtensionObject>())
          d = eo->get<opcua::StructureDefinition>();
      if (!d) {
        if (const auto* codec = opcua::find_structure_by_type_id(type))
          co_return convert::stack_structure_layout(*codec);
      } else {
        using K = opcua::StructureType;
        out.kind = d->structure_type == K::Union || d->structure_type == K::UnionWithSubtypedValues
                       ? K::Union
                   : d->structure_type == K::StructureWithOptionalFields
                       ? K::StructureWithOptionalFields
                       : K::Structure;
        for (const auto& sf : d->fields) {
          FieldLayout f;
          f.name = sf.name.is_null() ? "[null]" : sf.name.str();
          f.data_type = sf.data_type;
          f.value_rank = sf.value_rank;
          f.is_optional = sf.is_optional;
          out.fields.push_back(std::move(f));
        }
      }
    }
    for (auto& f : out.fields) {
      if (too_many_types_) break;
      f.encoding = co_await encoding(f.data_type, depth);
    }
    co_return out;
  }

  // How a value of `type` is encoded; Declared when nothing better is known.
  asio::awaitable<FieldEncoding> encoding(const NodeId& type, int depth) {
    if (type.namespace_index == 0 && type.is_numeric() && type.numeric() <= 25)
      co_return declared();
    auto cached = known_.find(type);
    if (cached != known_.end()) co_return cached->second;
    FieldEncoding e = co_await work_out(type, depth);
    known_[type] = e;
    co_return e;
  }

  asio::awaitable<FieldEncoding> work_out(const NodeId& type, int depth) {
    if (auto abstract = abstract_builtin(type)) co_return builtin(*abstract);
    if (auto* codec = opcua::find_structure_by_type_id(type)) {
      FieldEncoding e;
      e.kind = FieldEncoding::Kind::Codec;
      e.codec = codec;
      co_return e;
    }
    NodeId at = type;
    for (int step = 0; step < kMaxSupertypeSteps; ++step) {
      if (!ask_about_type()) co_return declared();
      auto up = co_await browse_all(
          session_, browse_of(at, opcua::BrowseDirection::Inverse, opcua::ids::HasSubtype, false));
      if (!up || up->empty()) co_return declared();
      at = up->front().node_id.node_id;
      if (at.namespace_index != 0 || !at.is_numeric()) continue;
      const std::uint32_t id = at.numeric();
      if (id == opcua::ids::Structure || id == opcua::ids::Union ||
          opcua::find_structure_by_type_id(at)) {
        // A structure of the server's: read by its own definition.
        if (depth >= kMaxNestedLayouts) co_return declared();
        auto nested = co_await layout_of(type, depth + 1);
        if (!nested) co_return declared();
        FieldEncoding e;
        e.kind = FieldEncoding::Kind::Structure;
        e.nested = std::make_shared<const StructureLayout>(std::move(nested).value());
        co_return e;
      }
      if (id >= 1 && id <= 25 && id != opcua::ids::BaseDataType)
        co_return builtin(static_cast<std::uint8_t>(id));
      if (auto abstract = abstract_builtin(at)) co_return builtin(*abstract);
    }
    co_return declared();
  }

  // The abstract types of namespace 0 that have a fixed encoding of their own.
  static std::optional<std::uint8_t> abstract_builtin(const NodeId& t) {
    if (t.namespace_index != 0 || !t.is_numeric()) return std::nullopt;
    switch (t.numeric()) {
      case opcua::ids::Number:
      case opcua::ids::Integer:
      case opcua::ids::UInteger:
        return 24;  // as a Variant
      case opcua::ids::Enumeration:
        return 6;  // as an Int32
      case opcua::ids::Image:
        return 15;  // as a ByteString
      default:
        return std::nullopt;
    }
  }

  std::shared_ptr<opcua::Session> session_;
  std::unordered_map<NodeId, FieldEncoding, opcua::NodeIdHash> known_;
  std::size_t types_asked_ = 0;
  bool too_many_types_ = false;
};

// The data type of an encoding id (the source of its inverse HasEncoding reference), when the
// server says; otherwise the encoding id itself.
asio::awaitable<NodeId> data_type_of_encoding(std::shared_ptr<opcua::Session> session,
                                              NodeId encoding) {
  auto refs = co_await browse_all(session, browse_of(encoding, opcua::BrowseDirection::Inverse,
                                                     opcua::ids::HasEncoding, false));
  if (refs && !refs->empty()) co_return refs->front().node_id.node_id;
  co_return encoding;
}

// What a decode answers, gathered from the server, before it is converted.
struct Converted {
  std::string element_type;
  bool is_array = false;
  std::vector<StructureElement> elements;
  StructureLayout layout;
};

// (A plain function: g++ 12 mishandles brace-initialised aggregates inside coroutines.)
Converted gathered(std::string element_type, bool is_array, std::vector<StructureElement> elements,
                   StructureLayout layout) {
  Converted c;
  c.element_type = std::move(element_type);
  c.is_array = is_array;
  c.elements = std::move(elements);
  c.layout = std::move(layout);
  return c;
}

// Whether the conversion is short enough for the worker: few field values and few bytes, and no
// field that holds nested structures or arrays (whose work the field count does not show).
bool converts_inline(const Converted& c) {
  for (const auto& f : c.layout.fields)
    if (f.value_rank >= 1 || f.encoding.kind == convert::FieldEncoding::Kind::Structure)
      return false;
  std::size_t bytes = 0;
  for (const auto& e : c.elements) bytes += e.body.size();
  return c.elements.size() * c.layout.fields.size() <= kInlineFieldValues &&
         bytes <= kInlineBodyBytes;
}

// The text a tree of decoded fields takes at least: its texts and a few bytes for everything else.
std::size_t text_size_hint(const app::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  std::size_t n = 8;
  if (v.is_object())
    for (const auto& [key, member] : v.items()) n += key.size() + 4 + text_size_hint(member);
  else if (v.is_array())
    for (const auto& element : v) n += 1 + text_size_hint(element);
  return n;
}

// The answer, one element's fields at a time: an array of many structures never stands as one
// tree, and the writing stops at the answer's size limit. Each element's body is let go once its
// fields are read, so a large text stands as its bytes, its field value and its answer text in
// turn, never all three. `stopping`, when given, ends it early.
Result<app::Json> convert_all(Converted& c, const std::atomic<bool>* stopping = nullptr) {
  convert::DecodeBudget budget(kMaxDecodedFieldValues);
  json::Writer out;
  out.begin_object();
  out.member("element_type", c.element_type);
  out.member("is_array", c.is_array);
  out.key("elements");
  out.begin_array();
  for (std::size_t i = 0; i < c.elements.size() && !out.too_large(); ++i) {
    if (stopping && stopping->load(std::memory_order_relaxed)) return Error{"the program is ending"};
    auto fields = convert::decode_structure_body(c.elements[i].body, c.layout, budget);
    std::vector<std::uint8_t>().swap(c.elements[i].body);
    if (!fields) return Error{too_large_to_decode_text()};
    // Room made at once: a long text does not pass through every doubling of the answer.
    out.reserve(text_size_hint(*fields) + 64);
    out.begin_object();
    out.member("index", static_cast<std::uint64_t>(i));
    out.member("fields", *fields);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return app::text_answer(out);
}

}  // namespace

Result<StructureElement> split_extension_object(const opcua::Variant& element) {
  opcua::Variant copy = element;
  return split_extension_object(std::move(copy));
}

Result<StructureElement> split_extension_object(opcua::Variant&& element) {
  auto* boxed = std::get_if<opcua::Box<opcua::ExtensionObject>>(&element.storage());
  if (!boxed || !*boxed)
    return Error{fmt::format("expected ExtensionObject, got {}", variant_kind_name(element))};
  opcua::ExtensionObject& eo = **boxed;
  if (!eo.has_body()) return Error{"extension object has no body"};
  StructureElement out;
  out.decoded = eo.is_decoded();
  out.type = out.decoded ? eo.data_type_id() : eo.encoding_id;
  if (!eo.body.is_null() || !out.decoded) {
    out.body = std::move(eo.body.mutable_bytes());
  } else {
    // Built here rather than received: its bytes are its binary encoding.
    opcua::Encoder e(out.body);
    eo.decoded_type->encode(e, eo.decoded_value.get());
  }
  return out;
}

asio::awaitable<Result<StructureLayout>> find_structure_fields(
    std::shared_ptr<opcua::Session> session, NodeId type_id) {
  LayoutFinder finder(std::move(session));
  co_return co_await finder.layout(std::move(type_id), 0);
}

asio::awaitable<Result<app::Json>> decode_node_value(runtime::Runtime& rt,
                                                     std::shared_ptr<app::AppState> state,
                                                     std::string conn_id, std::string node_id) {
  auto target = co_await session_and_node(*state, std::move(conn_id), node_id);
  if (!target) co_return std::move(target).take_error();

  std::vector<opcua::ReadValueId> nodes;
  nodes.push_back(read_of(target->node, opcua::attribute_ids::Value));
  nodes.push_back(read_of(target->node, opcua::attribute_ids::DataType));
  auto read = co_await opcua::read_within_limits(target->session, std::move(nodes));
  if (!read) co_return read.error().to_error();
  auto& r = *read;
  if (r.empty() || !r[0].value) co_return Error{"node has no value"};
  if (r.size() < 2 || !r[1].value || !r[1].value->get_if<NodeId>())
    co_return Error{"node has no data type"};

  // The bodies are taken out of the read value: a large one is not held twice.
  opcua::Variant& value = *r[0].value;
  std::vector<StructureElement> elements;
  const bool is_array = value.is_array();
  if (value.get_if<opcua::ExtensionObject>()) {
    auto e = split_extension_object(std::move(value));
    if (!e) co_return std::move(e).take_error();
    elements.push_back(std::move(e).value());
  } else if (is_array) {
    auto& items = value.mutable_array()->elements;
    if (items.empty()) co_return Error{"empty array"};
    for (auto& item : items) {
      auto e = split_extension_object(std::move(item));
      if (!e) co_return std::move(e).take_error();
      elements.push_back(std::move(e).value());
    }
  } else {
    co_return Error{"value is not a structure or array of structures"};
  }
  std::vector<opcua::DataValue>().swap(r);

  // Every element is read by the definition of the first one's type.
  NodeId type = elements.front().type;
  if (!elements.front().decoded) type = co_await data_type_of_encoding(target->session, type);
  auto layout = co_await find_structure_fields(target->session, type);
  if (!layout) co_return std::move(layout).take_error();

  // Every field of every element costs work and answer, bodies or not: refused before any of it.
  const std::size_t fields = layout->fields.size();
  if (fields != 0 && elements.size() > kMaxDecodedFieldValues / fields)
    co_return Error{too_large_to_decode_text()};
  Converted converted =
      gathered(convert::format_data_type_name(type), is_array, std::move(elements), *layout);
  if (converts_inline(converted)) co_return convert_all(converted);
  // Named before it is awaited: g++ 12 mishandles such temporaries inside a co_await.
  auto off_worker = [converted = std::move(converted), &rt]() mutable -> Result<app::Json> {
    try {
      return convert_all(converted, &rt.stopping());
    } catch (const std::exception& e) {
      return Error{e.what()};
    }
  };
  auto answer = co_await runtime::run_blocking(rt.blocking_pool(), std::move(off_worker));
  co_return answer;
}

std::string structure_layout_too_large_text() {
  return fmt::format("structure layout too large: more than {} data types", kMaxLayoutTypes);
}

std::string too_large_to_decode_text() {
  return fmt::format("structure too large to decode: more than {} field values",
                     kMaxDecodedFieldValues);
}

void register_decode_commands(app::Dispatcher& d) {
  d.add_handler("decode_node_value", [](app::CommandContext& c) {
    return decode_node_value(c.dispatcher.runtime(), c.state, c.args.text("connId"),
                             c.args.text("nodeId"));
  });
}

}  // namespace vellora::commands
