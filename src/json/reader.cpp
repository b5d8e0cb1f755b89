#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace vellora::json {

namespace {

// Builds the document from the parser's events. Every open container is one frame; a frame holds
// only its own place (index or current key), so the path of a duplicate is put together when one
// is met rather than kept for every level.
class Builder {
 public:
  explicit Builder(Parsed& out) : out_(out) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    Frame& top = frames_.back();
    if (top.has_member(k)) {
      top.duplicate = true;
      if (!top.reported) {
        top.reported = true;
        out_.duplicates.push_back({pointer_of(frames_.size() - 1), k, top.container->size()});
      }
    } else {
      top.remember(k);
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    out_.error = e.what();
    return false;
  }

  // After an error: a member of the root that was still open is left out.
  void drop_open_member() {
    if (frames_.size() >= 2 && out_.value.is_object() && frames_[0].current) {
      const std::string open_member = *frames_[0].current;
      out_.value.erase(open_member);
    }
  }

 private:
  struct Frame {
    Json* container;
    std::size_t index = 0;  // the next element, in an array
    std::string key;        // the name just read, in an object
    // The member being read, in an object: its name in the object (or `key` for a duplicate).
    // Stable while a child is open, since the object only grows once that child is done.
    const std::string* current = nullptr;
    bool duplicate = false;  // the current member was seen before
    bool reported = false;
    // Member names; a set only once the object grows past a few members.
    std::unique_ptr<std::unordered_set<std::string>> seen;

    bool has_member(const std::string& k) const {
      if (seen) return seen->contains(k);
      const auto& members = container->get_ref<const Json::object_t&>();
      return std::any_of(members.begin(), members.end(),
                         [&](const auto& m) { return m.first == k; });
    }
    void remember(const std::string& k) {
      constexpr std::size_t kScanLimit = 16;
      const auto& members = container->get_ref<const Json::object_t&>();
      if (!seen && members.size() >= kScanLimit) {
        seen = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& m : members) seen->insert(m.first);
      }
      if (seen) seen->insert(k);
    }
  };

  // Places a value where the parser is; answers the placed value, or null past kMaxValues.
  Json* place(Json&& v) {
    if (++values_ > kMaxValues) {
      out_.error = too_many_values_text();
      return nullptr;
    }
    if (frames_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Frame& top = frames_.back();
    if (top.container->is_array()) {
      ++top.index;
      auto& elements = top.container->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    auto& members = top.container->get_ref<Json::object_t&>();
    if (top.duplicate) {
      // The last value given wins, in the place of the first.
      top.duplicate = false;
      Json& slot = (*top.container)[top.key];
      slot = std::move(v);
      top.current = &top.key;
      return &slot;
    }
    members.emplace_back(std::move(top.key), std::move(v));
    top.current = &members.back().first;
    return &members.back().second;
  }

  bool add(Json&& v) { return place(std::move(v)) != nullptr; }

  bool open(Json&& container) {
    if (frames_.size() >= kMaxDepth) {
      out_.error = too_deep_text();
      return false;
    }
    Json* placed = place(std::move(container));
    if (!placed) return false;
    frames_.emplace_back().container = placed;
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::string pointer_of(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = frames_[i];
      out += '/';
      if (f.container->is_array()) {
        out += std::to_string(f.index - 1);
        continue;
      }
      for (char c : *f.current) {
        if (c == '~')
          out += "~0";
        else if (c == '/')
          out += "~1";
        else
          out += c;
      }
    }
    return out;
  }

  Parsed& out_;
  std::vector<Frame> frames_;
  std::size_t values_ = 0;
};

}  // namespace

std::string too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kMaxDepth); }
std::string too_many_values_text() {
  return fmt::format("JSON holds more than {} values", kMaxValues);
}

Parsed parse(std::string_view text) {
  Parsed out;
  Builder builder(out);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    if (!out.error) out.error = "invalid JSON";
    builder.drop_open_member();
  }
  return out;
}

}  // namespace vellora::json
