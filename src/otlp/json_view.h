// Read-only views of a parsed JSON value, one per JSON reader, with the one
// interface the OTLP walk reads through (walk.h): the kind of a value,
// its scalar, the member of an object under a key (of a repeated key the last
// one), the elements of an array, and the members of an object in key order,
// each key once. Not for other modules.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/otlp/otlp.h"

namespace velun {

// Whether two member keys are equal, compared without a library call: keys
// are short, and most that differ differ in length or first byte.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether key `a` sorts before key `b`, as `a < b` does.
inline bool key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// The kinds the reader gives a value: an integer literal that fits an
// unsigned 64-bit integer is Unsigned, a negative one that fits a signed
// 64-bit integer is Signed, every other number is Double.
enum class JsonKind { Null, Boolean, Unsigned, Signed, Double, String, Array, Object };

// A value of nlohmann's reader, whose objects are already in key order with
// each key once.
class NlohmannView {
 public:
  explicit NlohmannView(const Json& value) : value_(&value) {}

  JsonKind kind() const {
    switch (value_->type()) {
      case Json::value_t::boolean: return JsonKind::Boolean;
      case Json::value_t::number_unsigned: return JsonKind::Unsigned;
      case Json::value_t::number_integer: return JsonKind::Signed;
      case Json::value_t::number_float: return JsonKind::Double;
      case Json::value_t::string: return JsonKind::String;
      case Json::value_t::array: return JsonKind::Array;
      case Json::value_t::object: return JsonKind::Object;
      default: return JsonKind::Null;  // binary and discarded values never come from the reader
    }
  }
  bool boolean() const { return value_->get_ref<const Json::boolean_t&>(); }
  uint64_t unsigned_number() const { return value_->get_ref<const Json::number_unsigned_t&>(); }
  int64_t signed_number() const { return value_->get_ref<const Json::number_integer_t&>(); }
  double double_number() const { return value_->get_ref<const Json::number_float_t&>(); }
  std::string_view string() const { return value_->get_ref<const std::string&>(); }

  // REQUIRES: an object.
  std::optional<NlohmannView> find(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end()) return std::nullopt;
    return NlohmannView(*it);
  }

  // REQUIRES: an array.
  class Elements {
   public:
    explicit Elements(const Json::array_t& array) : array_(&array) {}
    struct iterator {
      Json::array_t::const_iterator it;
      NlohmannView operator*() const { return NlohmannView(*it); }
      iterator& operator++() {
        ++it;
        return *this;
      }
      bool operator!=(const iterator& o) const { return it != o.it; }
    };
    iterator begin() const { return {array_->begin()}; }
    iterator end() const { return {array_->end()}; }
    size_t size() const { return array_->size(); }

   private:
    const Json::array_t* array_;
  };
  Elements elements() const { return Elements(value_->get_ref<const Json::array_t&>()); }

  // REQUIRES: an object. Appends its members in key order, each key once.
  void members_in_key_order(std::vector<std::pair<std::string_view, NlohmannView>>& out) const {
    for (const auto& [key, member] : value_->get_ref<const Json::object_t&>()) out.emplace_back(key, NlohmannView(member));
  }
  void members_in_document_order(std::vector<std::pair<std::string_view, NlohmannView>>& out) const {
    members_in_key_order(out);
  }
  // REQUIRES: an object. Calls f(key, member) for each member.
  template <class F>
  void for_each_member(F&& f) const {
    for (const auto& [key, member] : value_->get_ref<const Json::object_t&>()) f(std::string_view(key), NlohmannView(member));
  }

 private:
  const Json* value_;
};

// A value of simdjson's DOM, whose objects keep their members as written.
class SimdjsonView {
 public:
  explicit SimdjsonView(simdjson::dom::element value) : value_(value) {}

  // Asked at every step of the walk, so kept inline.
  [[gnu::always_inline]] JsonKind kind() const {
    switch (value_.type()) {
      case simdjson::dom::element_type::BOOL: return JsonKind::Boolean;
      case simdjson::dom::element_type::UINT64: return JsonKind::Unsigned;
      case simdjson::dom::element_type::INT64:
        // simdjson reads every integer that fits as signed.
        return value_.get_int64().value_unsafe() < 0 ? JsonKind::Signed : JsonKind::Unsigned;
      case simdjson::dom::element_type::DOUBLE: return JsonKind::Double;
      case simdjson::dom::element_type::STRING: return JsonKind::String;
      case simdjson::dom::element_type::ARRAY: return JsonKind::Array;
      case simdjson::dom::element_type::OBJECT: return JsonKind::Object;
      default: return JsonKind::Null;
    }
  }
  bool boolean() const { return value_.get_bool().value_unsafe(); }
  uint64_t unsigned_number() const {
    return value_.type() == simdjson::dom::element_type::UINT64
               ? value_.get_uint64().value_unsafe()
               : static_cast<uint64_t>(value_.get_int64().value_unsafe());
  }
  int64_t signed_number() const { return value_.get_int64().value_unsafe(); }
  double double_number() const { return value_.get_double().value_unsafe(); }
  std::string_view string() const { return value_.get_string().value_unsafe(); }
  simdjson::dom::element element() const { return value_; }

  // REQUIRES: an object. Of a repeated key the last member counts.
  std::optional<SimdjsonView> find(std::string_view key) const {
    std::optional<SimdjsonView> found;
    const simdjson::dom::object object = value_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) {
      if (same_key(member.key, key)) found.emplace(member.value);
    }
    return found;
  }

  // REQUIRES: an array.
  class Elements {
   public:
    explicit Elements(simdjson::dom::array array) : array_(array) {}
    struct iterator {
      simdjson::dom::array::iterator it;
      SimdjsonView operator*() const { return SimdjsonView(*it); }
      iterator& operator++() {
        ++it;
        return *this;
      }
      bool operator!=(const iterator& o) const { return it != o.it; }
    };
    iterator begin() const { return {array_.begin()}; }
    iterator end() const { return {array_.end()}; }
    size_t size() const { return array_.size(); }

   private:
    simdjson::dom::array array_;
  };
  Elements elements() const {
    const simdjson::dom::array array = value_.get_array().value_unsafe();
    return Elements(array);
  }

  // REQUIRES: an object. Calls f(key, member) for each member as written,
  // repeated keys too.
  template <class F>
  void for_each_member(F&& f) const {
    const simdjson::dom::object object = value_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) f(member.key, SimdjsonView(member.value));
  }

  // REQUIRES: an object. Appends its members as written, repeated keys too.
  void members_in_document_order(std::vector<std::pair<std::string_view, SimdjsonView>>& out) const {
    const simdjson::dom::object object = value_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) out.emplace_back(member.key, SimdjsonView(member.value));
  }

  // REQUIRES: an object. Appends its members in key order, each key once
  // (the last of a repeated key).
  void members_in_key_order(std::vector<std::pair<std::string_view, SimdjsonView>>& out) const {
    const size_t start = out.size();
    const simdjson::dom::object object = value_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) {
      out.emplace_back(member.key, SimdjsonView(member.value));
    }
    auto first = out.begin() + static_cast<std::ptrdiff_t>(start);
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Writers mostly put members in key order already, each key once.
    if (std::adjacent_find(first, out.end(), [](const auto& a, const auto& b) { return !(a.first < b.first); }) ==
        out.end()) {
      return;
    }
    std::stable_sort(first, out.end(), by_key);
    // Of each run of equal keys keep the last, which stable sorting left last.
    auto kept = first;
    for (auto it = first; it != out.end(); ++it) {
      auto next = std::next(it);
      if (next != out.end() && next->first == it->first) continue;
      if (kept != it) *kept = *it;
      ++kept;
    }
    out.erase(kept, out.end());
  }

 private:
  simdjson::dom::element value_;
};

}  // namespace velun
