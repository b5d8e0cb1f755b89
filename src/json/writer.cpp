#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>

namespace vellora::json {

namespace {

// The subtype that marks a binary value as JSON text (any value JSON text itself cannot make).
constexpr std::uint64_t kTextSubtype = 0x4a53;

// nlohmann's serializer writing into the writer's bytes.
class ByteSink : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit ByteSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t n) override {
    out_.insert(out_.end(), reinterpret_cast<const std::uint8_t*>(s),
                reinterpret_cast<const std::uint8_t*>(s) + n);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

// The same serializer the trees are dumped with, so every scalar's text is theirs exactly.
struct Writer::Serializer {
  explicit Serializer(std::vector<std::uint8_t>& out)
      : s(std::make_shared<ByteSink>(out), ' ', Json::error_handler_t::replace) {}
  void dump(const Json& v) { s.dump(v, false, false, 0); }
  nlohmann::detail::serializer<Json> s;
};

Writer::Writer(std::size_t limit)
    : serializer_(std::make_unique<Serializer>(text_)), limit_(limit) {}
Writer::~Writer() = default;

void Writer::checked() {
  if (text_.size() <= limit_) return;
  too_large_ = true;
  std::vector<std::uint8_t>().swap(text_);
}

void Writer::reserve(std::size_t more) {
  if (too_large_) return;
  const std::size_t wanted = text_.size() + std::min(more, limit_);
  if (wanted <= text_.capacity()) return;
  text_.reserve(std::max(wanted, 2 * text_.capacity()));
}

void Writer::separate() {
  if (need_comma_) text_.push_back(',');
  need_comma_ = true;
}

void Writer::punctuation(char c) { text_.push_back(static_cast<std::uint8_t>(c)); }

void Writer::open(char bracket) {
  if (too_large_) return;
  separate();
  punctuation(bracket);
  need_comma_ = false;
}
void Writer::close(char bracket) {
  if (too_large_) return;
  punctuation(bracket);
  need_comma_ = true;
  checked();
}
void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  if (too_large_) return;
  value(name);
  punctuation(':');
  need_comma_ = false;
}

void Writer::null() {
  if (too_large_) return;
  separate();
  static constexpr std::string_view kNull = "null";
  text_.insert(text_.end(), kNull.begin(), kNull.end());
}

void Writer::value(const Json& v) {
  if (too_large_) return;
  separate();
  serializer_->dump(v);
  checked();
}

void Writer::value(bool v) { value(Json(v)); }
void Writer::value(std::int64_t v) { value(Json(v)); }
void Writer::value(std::uint64_t v) { value(Json(v)); }
void Writer::value(double v) { value(Json(v)); }

void Writer::value(std::string_view v) {
  if (too_large_) return;
  // One reused string value: escaping through the serializer costs no allocation per text.
  scratch_string_.get_ref<std::string&>().assign(v);
  value(scratch_string_);
}

std::vector<std::uint8_t> Writer::take() {
  need_comma_ = false;
  return std::exchange(text_, {});
}

std::string too_large_text() {
  return fmt::format("the answer is larger than {} MiB", kMaxTextBytes >> 20);
}

Json text_value(std::vector<std::uint8_t> text) {
  return Json::binary(std::move(text), kTextSubtype);
}

const std::vector<std::uint8_t>* text_of(const Json& v) {
  if (!v.is_binary()) return nullptr;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kTextSubtype) return nullptr;
  return &b;
}

std::vector<std::uint8_t>* text_of(Json& v) {
  return const_cast<std::vector<std::uint8_t>*>(text_of(std::as_const(v)));
}

void append_text(std::string& out, const Json& v) {
  if (const auto* text = text_of(v)) {
    out.append(reinterpret_cast<const char*>(text->data()), text->size());
    return;
  }
  // A whole number (a request's id) is its decimal digits either way; without a serializer to set
  // up for each, an answer's head costs no allocation beyond its own text.
  if (v.is_number_integer()) {
    const fmt::format_int digits = v.is_number_unsigned()
                                       ? fmt::format_int(v.get<Json::number_unsigned_t>())
                                       : fmt::format_int(v.get<Json::number_integer_t>());
    out.append(digits.data(), digits.size());
    return;
  }
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

std::string to_text(const Json& v) {
  std::string out;
  append_text(out, v);
  return out;
}

}  // namespace vellora::json
