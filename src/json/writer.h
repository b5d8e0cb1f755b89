#pragma once
// Writes a JSON value straight to text, member by member, instead of building a tree and dumping
// it: a large answer (a browse, a read of many values, a decoded array) costs its text and no more.
// The text is byte for byte what nlohmann's dump(-1, ' ', false, replace) gives for the same tree:
// compact, members in the order written, numbers in its forms, invalid UTF-8 replaced.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::json {

using Json = nlohmann::ordered_json;

// No answer grows past this; the writer stops and the caller fails with `too_large_text()`.
inline constexpr std::size_t kMaxTextBytes = std::size_t{256} << 20;

class Writer {
 public:
  explicit Writer(std::size_t limit = kMaxTextBytes);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void value(bool v);
  void value(std::int64_t v);
  void value(std::uint64_t v);
  void value(double v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  void value(const std::string& v) { value(std::string_view(v)); }
  // A small value given as a tree (one element's worth), written in place.
  void value(const Json& v);

  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // Room for `more` bytes beyond the text so far, made at once (at least doubling what is held, as
  // the text's own growth does): a long value that is about to be written then takes one move of
  // the text, not one per doubling. Nothing past the limit.
  void reserve(std::size_t more);

  // The text grew past the limit: what was written is dropped and further writes are ignored.
  bool too_large() const { return too_large_; }
  std::size_t size() const { return text_.size(); }
  // The text written so far; the writer is empty afterwards.
  std::vector<std::uint8_t> take();

 private:
  void separate();
  void punctuation(char c);
  void open(char bracket);
  void close(char bracket);
  void checked();

  struct Serializer;
  std::vector<std::uint8_t> text_;
  std::unique_ptr<Serializer> serializer_;
  std::size_t limit_;
  bool need_comma_ = false;
  bool too_large_ = false;
  Json scratch_string_ = std::string();
};

std::string too_large_text();

// A value already written as JSON text, carried where a Json is expected (a command's answer): the
// host writes its bytes as they are. Kept as a binary value of a subtype of our own, which no JSON
// text can produce.
Json text_value(std::vector<std::uint8_t> text);
// The bytes of such a value, or null for any other value.
const std::vector<std::uint8_t>* text_of(const Json& v);
std::vector<std::uint8_t>* text_of(Json& v);

// The compact text of `v`, JSON text values included; appended to `out`.
void append_text(std::string& out, const Json& v);
std::string to_text(const Json& v);

}  // namespace vellora::json
