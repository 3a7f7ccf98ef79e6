// The conversions and the walk of an OTLP/JSON export request, written once
// over any JSON view of json_view.h and any row output (RowsOut builds
// `Row`s, ColumnsOut record batches straight away). Instantiated by this
// folder's row and batch code and by decode's protobuf views; not for other modules.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"
#include "src/otlp/json_view.h"

namespace velun::walk {

// ---------------------------------------------------------------------------
// Members

// The members of one object read in one pass, for records whose members are
// looked up one after another: each lookup then scans a short list in place
// of the object itself. Of a repeated key the last member counts.
//
// The lists of all records open at once (a span, then one of its events)
// share one stack per thread, so that a record costs no allocation; they are
// scoped objects, destroyed in the reverse order of their making.
template <class V>
class Fields {
 public:
  using Member = V;
  // The constructor remembers where this record's members begin on the shared stack. An object
  // appends its members there in document order. Any other kind appends nothing, so its range is
  // empty and member() turns it away by kind before any lookup.
  explicit Fields(const V& value) : kind_(value.kind()), start_(stack().size()) {
    if (kind_ == JsonKind::Object) value.members_in_document_order(stack());
    end_ = stack().size();
  }
  // Erasing from start_ to the end of the stack also drops the entries of any Fields made after
  // this one. So a later record must already be gone, which scoped construction in reverse order
  // ensures.
  ~Fields() { stack().erase(stack().begin() + static_cast<std::ptrdiff_t>(start_), stack().end()); }
  // A copy would own the same stack range and erase it a second time, removing entries that belong
  // to other records.
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  JsonKind kind() const { return kind_; }
  // Positions are stored rather than pointers, so the stack may grow and reallocate while this
  // record is alive and lookups still work.
  std::optional<V> find(std::string_view key) const {
    const auto& members = stack();
    // Scanning backwards from end_ finds the last member with the key first, which makes a
    // repeated key resolve to its final value.
    for (size_t i = end_; i > start_; --i) {
      if (same_key(members[i - 1].first, key)) return members[i - 1].second;
    }
    return std::nullopt;
  }

 private:
  // One stack exists per view type and per thread, so records on different threads never share
  // entries.
  static std::vector<std::pair<std::string_view, V>>& stack() {
    thread_local std::vector<std::pair<std::string_view, V>> members;
    return members;
  }

  JsonKind kind_;
  size_t start_;
  size_t end_;
};

// The view type of a record's members: the record's own, or that of Fields.
template <class R>
struct MemberOf {
  using type = R;
};
// A Fields record looks its members up as plain views of V, so its member type is V rather than
// Fields itself.
template <class V>
struct MemberOf<Fields<V>> {
  using type = V;
};
template <class R>
using MemberView = typename MemberOf<R>::type;

// Any record that is not an object has no members. This check also spares Fields a lookup over its
// empty range.
template <class R>
std::optional<MemberView<R>> member(const R& record, std::string_view key) {
  if (record.kind() != JsonKind::Object) return std::nullopt;
  return record.find(key);
}

// A member that is missing, not a string, or an empty string all come back as no text, so callers
// cannot tell these cases apart.
template <class V>
std::optional<std::string_view> text_member(const V& record, std::string_view key) {
  const auto value = member(record, key);
  if (!value || value->kind() != JsonKind::String) return std::nullopt;
  const std::string_view text = value->string();
  if (text.empty()) return std::nullopt;
  return text;
}

// The array rule: a missing or null member is no list; an array gives its
// elements; anything else is "{key} must be an array".
template <class V>
base::Result<std::optional<typename MemberView<V>::Elements>> array_member(const V& record, std::string_view key) {
  // A present non-null member of any other kind is an error naming the key, for example "events
  // must be an array" when the member is a number.
  const auto value = member(record, key);
  if (!value || value->kind() == JsonKind::Null) return std::nullopt;
  if (value->kind() != JsonKind::Array) return base::failf("{} must be an array", key);
  return value->elements();
}

// ---------------------------------------------------------------------------
// Numbers

template <class V>
base::Result<int64_t> parse_i64(const V& value) {
  // Integers come from unsigned, signed or string values. A double is refused even when it holds a
  // whole number, and so is an unsigned value above the int64 maximum, such as
  // 9223372036854775808.
  switch (value.kind()) {
    case JsonKind::Unsigned: {
      const uint64_t u = value.unsigned_number();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::fail("integer is outside i64 range");
      }
      return static_cast<int64_t>(u);
    }
    case JsonKind::Signed:
      return value.signed_number();
    case JsonKind::Double:
      return base::fail("integer is outside i64 range");
    // A numeric string such as "123" is parsed as a decimal. When parsing fails, the parser's own
    // message is chained under one that quotes the text.
    case JsonKind::String: {
      // A view whose texts stand for integers gives them without the round trip.
      if constexpr (requires { value.decimal_as_i64(); }) {
        if (const std::optional<int64_t> integer = value.decimal_as_i64()) return *integer;
      }
      const std::string_view text = value.string();
      auto parsed = parse_decimal_i64(text);
      if (!parsed) {
        return base::fail(base::Error(fmt::format("invalid integer string {}", base::quote(text)),
                                      base::Error(std::string(parsed.error()))));
      }
      return *parsed;
    }
    default:
      return base::fail("expected an integer string or number");
  }
}

// A null becomes no number at all. Integer kinds are converted to double, which may round unsigned
// values above 2^53, and numeric strings are parsed as decimals.
template <class V>
base::Result<std::optional<double>> parse_f64(const V& value) {
  switch (value.kind()) {
    case JsonKind::Null:
      return std::nullopt;
    case JsonKind::Unsigned:
      return static_cast<double>(value.unsigned_number());
    case JsonKind::Signed:
      return static_cast<double>(value.signed_number());
    case JsonKind::Double:
      return value.double_number();
    case JsonKind::String: {
      const std::string_view text = value.string();
      auto parsed = parse_decimal_f64(text);
      if (!parsed) {
        return base::fail(base::Error(fmt::format("invalid double string {}", base::quote(text)),
                                      base::Error(std::string(parsed.error()))));
      }
      return *parsed;
    }
    default:
      return base::fail("expected a double string or number");
  }
}

// ---------------------------------------------------------------------------
// Enums and ids

template <class V>
base::Result<std::optional<int64_t>> enum_integer_field(const std::optional<V>& value, EnumLookup lookup) {
  // A missing member gives no code. A string is first read as a decimal code such as "2" and then
  // looked up as a name. A string that is neither fails, and any non-string goes through
  // parse_i64.
  if (!value) return std::nullopt;
  if (value->kind() == JsonKind::String) {
    const std::string_view text = value->string();
    if (auto code = parse_decimal_i64(text)) return *code;
    if (auto code = lookup(text)) return *code;
    return base::failf("unknown enum value {}", base::quote(text));
  }
  return parse_i64(*value);
}

template <class V>
base::Result<std::string_view> enum_text(const std::optional<V>& value, const EnumTexts& texts) {
  // A missing enum member takes code 0, so it gets the first stored text.
  const std::optional<int64_t> code = VELUN_TRY(enum_integer_field(value, texts.lookup));
  const int64_t c = code.value_or(0);
  // The code must index the stored texts. For example, with three stored texts, a code of 3 or -1
  // fails as "unknown {what} {code}".
  if (c < 0 || c >= static_cast<int64_t>(texts.stored.size())) return base::failf("unknown {} {}", texts.what, c);
  return texts.stored[static_cast<size_t>(c)];
}

template <class V>
base::Result<std::optional<HexId>> id_field(const V& record, std::string_view key, std::string_view label,
                                                  size_t hex_length) {
  // An id member that is missing or not a string counts as no id rather than an error. Only string
  // ids reach the hex check.
  const auto value = member(record, key);
  if (!value || value->kind() != JsonKind::String) return std::nullopt;
  // A view that offers its own id conversion uses it. Every other view checks the string text
  // against the expected hex length.
  if constexpr (requires { value->id(label, hex_length); }) return value->id(label, hex_length);
  return id_text(value->string(), label, hex_length);
}

// ---------------------------------------------------------------------------
// JSON text

// Writes a scalar, or opens a container and returns true.
template <class V>
bool write_json_open(std::string& out, const V& value) {
  // Scalars are written whole. For an object or array only the opening bracket is written, and the
  // caller is left to write the contents and the closing bracket.
  switch (value.kind()) {
    case JsonKind::Object:
      out.push_back('{');
      return true;
    case JsonKind::Array:
      out.push_back('[');
      return true;
    case JsonKind::String:
      write_json_string(out, value.string());
      return false;
    case JsonKind::Boolean:
      out += value.boolean() ? "true" : "false";
      return false;
    case JsonKind::Unsigned:
      write_decimal(out, value.unsigned_number());
      return false;
    case JsonKind::Signed:
      write_decimal(out, value.signed_number());
      return false;
    case JsonKind::Double:
      write_json_double(out, value.double_number());
      return false;
    case JsonKind::Null:
      out += "null";
      return false;
  }
  // This is reached only for a kind outside the cases above. Nothing is written, and the value is
  // treated as a finished scalar.
  return false;
}

// The compact JSON text of a value, appended to `out`, with every object's
// members sorted by key and each key once. Iterative, so that no nesting
// depth can exhaust the stack.
template <class V>
void write_compact_json_sorting(std::string& out, const V& root) {
  // Each Open is one container still being written. Its members or elements occupy entries[start,
  // end), and next is the next entry to write.
  struct Open {
    bool object;
    size_t start;  // the container's members or elements in `entries`
    size_t next;
    size_t end;
  };
  // Kept between calls: a walk writes a small text for most rows. The writer
  // never calls itself, so one set per thread serves.
  thread_local std::vector<std::pair<std::string_view, V>> entries;
  thread_local std::vector<Open> open;
  // The walk starts from empty state because these buffers are shared by every call on the thread.
  entries.clear();
  open.clear();
  // Object members arrive already ordered by key from members_in_key_order. Array elements are
  // stored with empty keys, which are never written.
  auto push = [&](const V& container) {
    const size_t start = entries.size();
    const bool object = container.kind() == JsonKind::Object;
    if (object) {
      container.members_in_key_order(entries);
    } else {
      for (V element : container.elements()) entries.emplace_back(std::string_view(), element);
    }
    open.push_back({object, start, start, entries.size()});
  };
  if (write_json_open(out, root)) push(root);
  while (!open.empty()) {
    Open& top = open.back();
    // A finished container's entries are at the tail of the list, because its children were pushed
    // after it and popped before it. Erasing from start therefore removes exactly its own entries.
    if (top.next == top.end) {
      out.push_back(top.object ? '}' : ']');
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(top.start), entries.end());
      open.pop_back();
      continue;
    }
    // Every entry after a container's first gets a comma in front of it.
    if (top.next != top.start) out.push_back(',');
    // The key and value are copied out because push may append to entries and reallocate the
    // storage they live in.
    const auto [key, value] = entries[top.next];
    ++top.next;
    if (top.object) {
      write_json_string(out, key);
      out.push_back(':');
    }
    if (write_json_open(out, value)) push(value);  // `top` is not used after a push
  }
}

// Appends to a std::string through a pointer into room made ahead of the
// text (the string's own appends are library calls, one per comma). The
// string holds its final text once the writer is gone.
class JsonTextWriter {
 public:
  // size_ is the logical end of the text. Bytes between size_ and out.size() are scratch room for
  // the next writes.
  explicit JsonTextWriter(std::string& out) : out_(out), size_(out.size()) {}
  // The destructor cuts the string back to the written text, dropping any scratch room still left
  // at the end.
  ~JsonTextWriter() { out_.resize(size_); }
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  size_t size() const { return size_; }
  // Truncate moves the logical end back to an earlier size, for example to where an object's '{'
  // was written. Everything written after that point is discarded.
  void truncate(size_t size) { size_ = size; }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void put(std::string_view text) {
    if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void string(std::string_view text) {
    // Text is written directly between quotes only when plain_json_prefix covers the whole of it.
    // Any other text is escaped by write_json_string through with_string.
    if (plain_json_prefix(text) != text.size()) {
      with_string([&](std::string& out) { write_json_string(out, text); });
      return;
    }
    char* p = room(text.size() + 2);
    *p = '"';
    if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());  // an empty view's data may be null
    p[text.size() + 1] = '"';
    size_ += text.size() + 2;
  }
  template <class Integer>
  void decimal(Integer value) {
    // room() reserves the widest number text. The new size is taken from where to_chars stopped,
    // which is valid because the buffer does not move between room() and the write.
    char* p = room(kJsonNumberRoom);
    size_ = static_cast<size_t>(std::to_chars(p, p + kJsonNumberRoom, value).ptr - out_.data());
  }
  void real(double value) {
    char* p = room(kJsonNumberRoom);
    // The same approach as decimal(): the end pointer returned by json_double_chars sets the new
    // logical size.
    size_ = static_cast<size_t>(json_double_chars(p, value) - out_.data());
  }
  // Lets a writer of std::string texts append to the text.
  template <class F>
  void with_string(F&& f) {
    // The string is first cut back to the written text, so the callback appends right after it.
    // Afterwards the string's new size becomes the text's end, and the scratch room is rebuilt by
    // the next room().
    out_.resize(size_);
    f(out_);
    size_ = out_.size();
  }

 private:
  // Room for `n` more bytes at the end of the text: the string's size runs
  // ahead of the text, up to its capacity and beyond when that is short.
  char* room(size_t n) {
    // Growth happens only when the spare bytes past size_ are fewer than n. Otherwise the write
    // goes straight into the existing room.
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  [[gnu::noinline]] void grow(size_t n) {
    // The string grows to the largest of its capacity, size_ + n, and twice its size. For example,
    // with size 100, capacity 100, size_ 90 and n 20, it grows to 200. The written text up to
    // size_ is kept.
    const size_t wanted = std::max(out_.capacity(), std::max(size_ + n, 2 * out_.size()));
    // The bytes past the text are written before the string is read.
    out_.resize_and_overwrite(wanted, [](char*, size_t count) { return count; });
  }

  std::string& out_;
  size_t size_;
};

// write_compact_json of a simdjson value: members as written while each
// object's keys rise strictly, as writers mostly put them; an object whose
// keys do not is written again from where it began, sorted. Iterative too.
inline void write_compact_json_simdjson(std::string& text, simdjson::dom::element root) {
  using simdjson::dom::element_type;
  // Each Open tracks one container being written from simdjson iterators. start is the offset of
  // its bracket. last_key holds the previous member's key, for checking order.
  struct Open {
    simdjson::dom::element container;
    bool object;
    bool first;
    size_t start;  // where the container's text begins
    simdjson::dom::object::iterator member;
    simdjson::dom::object::iterator members_end;
    simdjson::dom::array::iterator element;
    simdjson::dom::array::iterator elements_end;
    std::string_view last_key;
  };
  // The sorting writer called as a fallback keeps its own per-thread buffers, so this stack is not
  // disturbed when it runs.
  thread_local std::vector<Open> open;
  open.clear();
  // The writer trims text to its written size when this function returns.
  JsonTextWriter out(text);
  // Writes a scalar, or opens a container.
  auto write = [&](simdjson::dom::element value) {
    switch (value.type()) {
      case element_type::OBJECT: {
        const simdjson::dom::object object = value.get_object().value_unsafe();
        // The Open is pushed before '{' is written, so start records the offset of the brace
        // itself. A rewrite then begins exactly at the object.
        open.push_back({value, true, true, out.size(), object.begin(), object.end(), {}, {}, {}});
        out.put('{');
        return;
      }
      case element_type::ARRAY: {
        const simdjson::dom::array array = value.get_array().value_unsafe();
        open.push_back({value, false, true, out.size(), {}, {}, array.begin(), array.end(), {}});
        out.put('[');
        return;
      }
      // Each scalar case reads the value directly, since the switch has already confirmed its
      // type.
      case element_type::STRING: out.string(value.get_string().value_unsafe()); return;
      case element_type::INT64: out.decimal(value.get_int64().value_unsafe()); return;
      case element_type::UINT64: out.decimal(value.get_uint64().value_unsafe()); return;
      case element_type::DOUBLE: out.real(value.get_double().value_unsafe()); return;
      case element_type::BOOL: out.put(value.get_bool().value_unsafe() ? "true" : "false"); return;
      case element_type::NULL_VALUE: out.put("null"); return;
    }
  };
  write(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.object) {
      // An object is closed once its member iterator reaches the end.
      if (!(top.member != top.members_end)) {
        out.put('}');
        open.pop_back();
        continue;
      }
      const std::string_view key = top.member.key();
      // Keys must rise strictly from one member to the next, and the first member is never
      // checked. For example, {"b":1,"a":2} writes `{"b":1`. At "a" the order check fails, so the
      // text is cut back to the '{' and the whole object is written again sorted. A repeated key
      // also fails the check.
      if (!top.first && !key_before(top.last_key, key)) {
        const simdjson::dom::element object = top.container;
        // Truncating also discards the text of members already finished, including nested
        // containers, which were popped before this object was back on top.
        out.truncate(top.start);
        open.pop_back();
        // The object is popped first so that the outer containers carry on after the sorted text.
        // The sorting writer appends at the text's end through with_string.
        out.with_string([&](std::string& s) { write_compact_json_sorting(s, SimdjsonView(object)); });
        continue;
      }
      if (!top.first) out.put(',');
      top.first = false;
      // The key is a view into the simdjson document, which outlives this walk.
      top.last_key = key;
      const simdjson::dom::element value = top.member.value();
      ++top.member;
      out.string(key);
      out.put(':');
      write(value);  // `top` is not used after a push
    } else {
      // An array is closed once its element iterator reaches the end. Elements keep their order.
      if (!(top.element != top.elements_end)) {
        out.put(']');
        open.pop_back();
        continue;
      }
      if (!top.first) out.put(',');
      top.first = false;
      const simdjson::dom::element value = *top.element;
      ++top.element;
      write(value);
    }
  }
}

// The compact JSON text of a value, appended to `out`: objects' members in
// key order, each key once (the last of a repeated key).
template <class V>
void write_compact_json(std::string& out, const V& root) {
  // simdjson values take the order-checking writer, and every other view takes the sorting writer.
  // Both produce members in key order.
  if constexpr (std::is_same_v<V, SimdjsonView>) {
    write_compact_json_simdjson(out, root.element());
  } else {
    write_compact_json_sorting(out, root);
  }
}

// An empty buffer for a text of one row's column, kept between rows (and
// rows built one at a time): the text is copied into the column. Texts of
// one row take different slots.
template <int Slot>
std::string& row_text() {
  // Each slot is one buffer per thread, cleared on every call. Two texts in use at the same time
  // must therefore use different slots, as the log row's body (slot 0) and body JSON (slot 1) do.
  thread_local std::string text;
  text.clear();
  return text;
}

template <class V>
std::string compact_json(const V& value) {
  // The result is a fresh string with 128 bytes reserved, for texts that must outlive a row, such
  // as error messages.
  std::string out;
  out.reserve(128);
  write_compact_json(out, value);
  return out;
}

// ---------------------------------------------------------------------------
// Attributes and AnyValues

template <class V>
struct AnyValueArm {
  AnyValueKind kind;
  V value;
};

template <class V>
base::Result<std::optional<AnyValueArm<V>>> any_value_arm(const V& value) {
  // Keys that are not AnyValue arms are ignored. If two different arms appear, the AnyValue is
  // refused with its JSON text. For example, {"stringValue":"a","intValue":"1"} fails. An object
  // with no recognized arm gives no arm.
  if (value.kind() != JsonKind::Object) return base::fail("OTLP AnyValue must be an object");
  // One pass over the members; a repeated arm is one arm, its last value.
  std::optional<AnyValueArm<V>> found;
  bool several = false;
  value.for_each_member([&](std::string_view key, const V& member_value) {
    const std::optional<AnyValueKind> kind = any_value_arm_kind(key);
    if (!kind) return;
    if (found && found->kind != *kind) several = true;
    found = AnyValueArm<V>{*kind, member_value};
  });
  if (several) {
    return base::failf("OTLP AnyValue must set at most one recognized oneof arm, got {}", compact_json(value));
  }
  return found;
}

// Appends the text of an AnyValue arm to `out`; false, with nothing
// appended, when the arm holds null.
template <class V>
base::Result<bool> append_any_value_text(const AnyValueArm<V>& arm, std::string& out) {
  const V& v = arm.value;
  // An arm holding null adds nothing and reports false, so the caller records no value.
  if (v.kind() == JsonKind::Null) return false;
  // The arm's member name is used only in error messages.
  const std::string_view key = kAnyValueArms[static_cast<size_t>(arm.kind)];
  switch (arm.kind) {
    case AnyValueKind::String:
    case AnyValueKind::Bytes:
      // String and bytes arms append their text exactly as given, with no decoding.
      if (v.kind() != JsonKind::String) return base::failf("{} must be a string", key);
      out += v.string();
      return true;
    case AnyValueKind::Bool:
      if (v.kind() != JsonKind::Boolean) return base::fail("boolValue must be a boolean");
      out += v.boolean() ? "true" : "false";
      return true;
    case AnyValueKind::Int:
      // Int arms accept numbers and decimal strings, so 42 and "42" both append 42.
      write_decimal(out, VELUN_TRY(parse_i64(v)));
      return true;
    case AnyValueKind::Double: {
      char text[kCanonicalDoubleRoom];
      // The result of parse_f64 can be dereferenced here because null, the only kind that gives no
      // double, was refused above. The double is written in canonical form.
      out.append(text, canonical_double_chars(text, *VELUN_TRY(parse_f64(v))));
      return true;
    }
    case AnyValueKind::Array:
    case AnyValueKind::Kvlist:
      // Array and kvlist arms must hold objects. The object's compact JSON becomes the text.
      if (v.kind() != JsonKind::Object) return base::failf("{} must be an object", key);
      write_compact_json(out, v);
      return true;
  }
  // This is reached only for an arm kind outside the cases above, and nothing is appended.
  return false;
}

template <class V>
base::Result<std::optional<std::string>> any_value_text(const AnyValueArm<V>& arm) {
  std::string out;
  // A null arm becomes no text rather than an empty string.
  if (!VELUN_TRY(append_any_value_text(arm, out))) return std::nullopt;
  return out;
}

template <class V>
base::Result<std::optional<std::string>> any_value_string(const V& value) {
  // An AnyValue with no recognized arm, or whose arm is null, gives no string.
  const std::optional<AnyValueArm<V>> arm = VELUN_TRY(any_value_arm(value));
  if (!arm) return std::nullopt;
  return any_value_text(*arm);
}

// An OTLP KeyValue list into `list`; a missing member or null is empty.
template <class V>
base::Status read_attributes(const std::optional<V>& value, AttributeList& list) {
  // The list is cleared first, because a slot's list still holds the previous record's entries.
  list.clear();
  if (!value || value->kind() == JsonKind::Null) {
    list.seal();
    return {};
  }
  if (value->kind() != JsonKind::Array) return base::fail("attributes must be an array");
  for (V element : value->elements()) {
    // Entries that are not objects are skipped silently, as are entries without a non-empty string
    // key, without a value, or without a recognized arm. Only a malformed AnyValue makes the whole
    // list fail.
    if (element.kind() != JsonKind::Object) continue;
    std::optional<V> key;
    std::optional<V> any;
    // Both members are found in one pass, and a repeated "key" or "value" keeps its last
    // occurrence.
    element.for_each_member([&](std::string_view name, const V& member_value) {
      if (same_key(name, "key")) key = member_value;
      if (same_key(name, "value")) any = member_value;
    });
    if (!key || key->kind() != JsonKind::String || key->string().empty()) continue;
    if (!any) continue;
    const std::optional<AnyValueArm<V>> arm = VELUN_TRY(any_value_arm(*any));
    if (!arm) continue;
    // Every value's text is appended to one shared buffer. start marks where this value's text
    // begins in that buffer, and it is passed to add.
    const size_t start = list.texts().size();
    // A null arm appends nothing and adds no entry.
    if (VELUN_TRY(append_any_value_text(*arm, list.texts()))) list.add(key->string(), start);
  }
  list.seal();
  return {};
}

// A record's attribute list, kept between records so that its buffers are
// allocated once per thread; lists alive at once take different slots.
template <int Slot>
AttributeList& record_attributes() {
  // Slot 0 holds a record's own attributes. Slot 1 holds an exemplar's filtered attributes,
  // because exemplar rows are built while the point's slot-0 list is still held.
  thread_local AttributeList list;
  return list;
}

template <class V>
base::Result<AttributeMap> attributes(const std::optional<V>& value) {
  // A local list is used here rather than a slot, because the result is turned into a map that
  // outlives the call.
  AttributeList list;
  VELUN_TRY(read_attributes(value, list));
  return list.to_map();
}

// ---------------------------------------------------------------------------
// Member rules and metric numbers

template <class V>
base::Result<std::optional<int64_t>> timestamp_member(const V& record, std::string_view key) {
  // A missing or null timestamp is absent, and so is zero or a negative value. For example, "0"
  // gives no timestamp, while a non-integer fails.
  const auto value = member(record, key);
  if (!value || value->kind() == JsonKind::Null) return std::nullopt;
  const int64_t nanos = VELUN_TRY(parse_i64(*value));
  if (nanos <= 0) return std::nullopt;
  return nanos;
}

template <class V>
base::Result<std::optional<int64_t>> count_member(const V& record, std::string_view key) {
  // Counts must lie within 0 to 4294967295. For example, -1 or 4294967296 fails with the key's
  // name in the message.
  const auto value = member(record, key);
  if (!value || value->kind() == JsonKind::Null) return std::nullopt;
  const int64_t count = VELUN_TRY(parse_i64(*value));
  if (count < 0 || count > int64_t{0xFFFFFFFF}) return base::failf("{} must be an unsigned 32-bit integer", key);
  return count;
}

// The number that a point or exemplar, or its "value" object, holds.
template <class R>
base::Result<NumericValue> point_number(const R& holder, bool no_recorded_value, std::string_view label) {
  using V = MemberView<R>;
  // A holder that is not an object carries no number. That is allowed only when NO_RECORDED_VALUE
  // is set.
  if (holder.kind() != JsonKind::Object) {
    if (no_recorded_value) return NumericValue{std::nullopt, "no_recorded_value", std::nullopt};
    return base::failf("{} value is required unless NO_RECORDED_VALUE is set", label);
  }
  const std::optional<V> as_double = holder.find("asDouble");
  const std::optional<V> as_int = holder.find("asInt");
  std::optional<double> double_value;
  std::optional<int64_t> int_value;
  // Both arms are parsed before the both-set check, so a malformed number is reported first. A
  // member that is present counts as set even when it is null.
  if (as_double) double_value = VELUN_TRY(parse_f64(*as_double));
  if (as_int && as_int->kind() != JsonKind::Null) int_value = VELUN_TRY(parse_i64(*as_int));
  if (as_double && as_int) return base::failf("{} sets both asDouble and asInt oneof arms", label);
  // NO_RECORDED_VALUE wins over any number the point also carries, once the both-set check has
  // passed.
  if (no_recorded_value) return NumericValue{std::nullopt, "no_recorded_value", std::nullopt};
  if (as_double) return NumericValue{double_value, "double", std::nullopt};
  if (as_int) return NumericValue{std::nullopt, "int", int_value};
  return base::failf("{} value is required unless NO_RECORDED_VALUE is set", label);
}

// The number of a point or exemplar (a value or its Fields), or of its
// "value" object when that holds it.
template <class R>
base::Result<NumericValue> numeric_point_value(const R& value, bool no_recorded_value, std::string_view label) {
  using V = MemberView<R>;
  // The inner "value" object is used only when the holder has no asDouble of its own. For example,
  // {"value":{"asInt":"3"}} gives an int value of 3, while a holder with asDouble reads its own
  // members.
  if (const std::optional<V> inner = member(value, "value");
      inner && inner->kind() == JsonKind::Object && !member(value, "asDouble")) {
    return point_number(*inner, no_recorded_value, label);
  }
  return point_number(value, no_recorded_value, label);
}

// ---------------------------------------------------------------------------
// Resource and scope contexts

template <class V>
base::Result<ResourceContext> resource_context(const V& block, std::string_view default_tenant, const AgentId* agent) {
  const std::optional<V> resource = member(block, "resource");
  // A null resource is treated like a missing one. Both give an empty attribute map.
  if (resource && resource->kind() != JsonKind::Null && resource->kind() != JsonKind::Object) {
    return base::fail("OTLP resource must be an object");
  }
  // Passing no value when the resource is missing makes read_attributes return an empty list.
  AttributeMap attrs = VELUN_TRY(attributes(resource ? member(*resource, "attributes") : std::nullopt));

  ResourceContext context;
  // An agent given by the caller takes the place of the resource's velun.agent.id attribute.
  // Without one, that attribute must be present and non-empty, or the whole block fails.
  if (agent != nullptr) {
    context.agent_id = agent->as_str();
  } else if (auto id = non_empty_attribute(attrs, "velun.agent.id")) {
    context.agent_id = std::move(*id);
  } else {
    return base::fail("OTLP resource is missing non-empty string attribute `velun.agent.id`");
  }
  // The tenant falls back to the caller's default when tenant.id is missing or empty.
  context.tenant_id = non_empty_attribute(attrs, "tenant.id").value_or(std::string(default_tenant));
  context.service_name = non_empty_attribute(attrs, "service.name");
  context.deployment_environment = non_empty_attribute(attrs, "deployment.environment.name");
  context.provider_name = non_empty_attribute(attrs, "gen_ai.provider.name");
  context.agent_framework = non_empty_attribute(attrs, "agent.framework");
  // schemaUrl is read from the enclosing block, not from the resource object.
  context.schema_url = owned(text_member(block, "schemaUrl"));
  // A null resource passes through count_member and yields no count, because member() refuses any
  // value that is not an object.
  if (resource) context.dropped_attributes_count = VELUN_TRY(count_member(*resource, "droppedAttributesCount"));
  // The attribute map is shared as const, so every record of this resource can point at one copy.
  context.attributes = std::make_shared<const AttributeMap>(std::move(attrs));
  return context;
}

template <class V>
base::Result<ScopeContext> scope_context(const V& block) {
  const std::optional<V> scope = member(block, "scope");
  // As with the resource, a null scope counts as missing. Any other non-object kind is an error.
  if (scope && scope->kind() != JsonKind::Null && scope->kind() != JsonKind::Object) {
    return base::fail("OTLP instrumentation scope must be an object");
  }
  ScopeContext context;
  if (scope) {
    context.name = owned(text_member(*scope, "name"));
    context.version = owned(text_member(*scope, "version"));
  }
  // schemaUrl is again read from the scope block rather than from the scope object.
  context.schema_url = owned(text_member(block, "schemaUrl"));
  if (scope) context.dropped_attributes_count = VELUN_TRY(count_member(*scope, "droppedAttributesCount"));
  context.attributes =
      std::make_shared<const AttributeMap>(VELUN_TRY(attributes(scope ? member(*scope, "attributes") : std::nullopt)));
  return context;
}

// ---------------------------------------------------------------------------
// Row builders

template <class Out>
void put_text(Out& out, std::string_view column, const std::optional<std::string>& text) {
  // A missing value writes no column at all, so the output leaves that column empty for the row.
  if (text) out.text(column, *text);
}
template <class Out>
void put_text(Out& out, std::string_view column, std::optional<std::string_view> text) {
  if (text) out.text(column, *text);
}
template <class Out>
void put_text(Out& out, std::string_view column, const std::optional<HexId>& id) {
  if (id) out.text(column, id->view());
}
template <class Out>
void put_long(Out& out, std::string_view column, std::optional<int64_t> value) {
  if (value) out.integer(column, *value);
}
template <class Out>
void put_timestamp(Out& out, std::string_view column, std::optional<int64_t> nanos) {
  if (nanos) out.timestamp(column, *nanos);
}

template <class V, class Out>
base::Status push_span_rows(Out& out, const V& span_value, const RecordContext& context) {
  const Fields<V> span(span_value);
  // Trace ids must be 32 hex digits and span ids 16 hex digits.
  const std::optional<HexId> trace_id = VELUN_TRY(id_field(span, "traceId", "span", 32));
  const std::optional<HexId> span_id = VELUN_TRY(id_field(span, "spanId", "span", 16));
  const std::optional<std::string_view> name = text_member(span, "name");
  const std::optional<int64_t> start = VELUN_TRY(timestamp_member(span, "startTimeUnixNano"));
  const std::optional<int64_t> end = VELUN_TRY(timestamp_member(span, "endTimeUnixNano"));
  // The span's attributes are read first, so the session lookup can search them together with the
  // scope's and resource's attributes.
  AttributeList& span_attributes = record_attributes<0>();
  VELUN_TRY(read_attributes(member(span, "attributes"), span_attributes));
  const std::optional<std::string> session = session_id_in_scope(
      span_attributes, *context.scope.attributes, *context.resource.attributes, context.session_key);

  // Room is checked before each row begins. A refusal ends the whole walk with its error.
  VELUN_TRY(out.room());
  out.begin(context, OTEL_SPANS, start, session);
  put_text(out, col::trace_id, trace_id);
  put_text(out, col::span_id, span_id);
  put_text(out, col::parent_span_id, VELUN_TRY(id_field(span, "parentSpanId", "span parentSpanId", 16)));
  put_text(out, col::trace_state, text_member(span, "traceState"));
  put_text(out, col::span_name, name);
  out.text(col::span_kind, VELUN_TRY(enum_text(member(span, "kind"), kSpanKinds)));
  put_timestamp(out, col::start_time, start);
  put_timestamp(out, col::end_time, end);
  // The duration is given in milliseconds from nanosecond timestamps. For example, a start of
  // 1000000000 and an end of 1250000000 give 250.0. It is computed only when both timestamps are
  // present.
  if (start && end) out.real(col::duration_ms, static_cast<double>(*end - *start) / 1000000.0);
  std::optional<V> status = member(span, "status");
  // A status that is not an object is dropped, so the status code falls back to code 0 and no
  // message is written.
  if (status && status->kind() != JsonKind::Object) status.reset();
  out.text(col::status_code, VELUN_TRY(enum_text(status ? status->find("code") : std::nullopt, kStatusCodes)));
  if (status) put_text(out, col::status_message, text_member(*status, "message"));
  put_long(out, col::flags, VELUN_TRY(count_member(span, "flags")));
  put_long(out, col::dropped_attributes_count, VELUN_TRY(count_member(span, "droppedAttributesCount")));
  put_long(out, col::dropped_events_count, VELUN_TRY(count_member(span, "droppedEventsCount")));
  put_long(out, col::dropped_links_count, VELUN_TRY(count_member(span, "droppedLinksCount")));
  out.attributes(col::span_attributes, span_attributes);
  // The span row is finished before its events and links are read, because those reuse the span's
  // attribute list.
  out.end();

  // Done with once the span's row is: events and links reuse its buffers.
  AttributeList& list = span_attributes;
  if (const auto events = VELUN_TRY(array_member(span, "events"))) {
    for (V event_value : *events) {
      const Fields<V> event(event_value);
      const std::optional<int64_t> time = VELUN_TRY(timestamp_member(event, "timeUnixNano"));
      const std::optional<int64_t> dropped = VELUN_TRY(count_member(event, "droppedAttributesCount"));
      VELUN_TRY(read_attributes(member(event, "attributes"), list));
      VELUN_TRY(out.room());
      // An event row is stamped with the event's own time. Link rows further down use the span's
      // start time instead.
      out.begin(context, OTEL_SPAN_EVENTS, time, session);
      put_text(out, col::trace_id, trace_id);
      put_text(out, col::span_id, span_id);
      put_text(out, col::event_name, text_member(event, "name"));
      put_long(out, col::dropped_attributes_count, dropped);
      out.attributes(col::event_attributes, list);
      out.end();
    }
  }

  if (const auto links = VELUN_TRY(array_member(span, "links"))) {
    for (V link_value : *links) {
      const Fields<V> link(link_value);
      // Link ids are checked with the same lengths as the span's ids: 32 hex digits for traceId
      // and 16 for spanId.
      const std::optional<HexId> linked_trace_id = VELUN_TRY(id_field(link, "traceId", "span link", 32));
      const std::optional<HexId> linked_span_id = VELUN_TRY(id_field(link, "spanId", "span link", 16));
      const std::optional<int64_t> flags = VELUN_TRY(count_member(link, "flags"));
      const std::optional<int64_t> dropped = VELUN_TRY(count_member(link, "droppedAttributesCount"));
      VELUN_TRY(read_attributes(member(link, "attributes"), list));
      VELUN_TRY(out.room());
      out.begin(context, OTEL_SPAN_LINKS, start, session);
      put_text(out, col::trace_id, trace_id);
      put_text(out, col::span_id, span_id);
      put_text(out, col::linked_trace_id, linked_trace_id);
      put_text(out, col::linked_span_id, linked_span_id);
      put_text(out, col::trace_state, text_member(link, "traceState"));
      put_long(out, col::flags, flags);
      put_long(out, col::dropped_attributes_count, dropped);
      out.attributes(col::link_attributes, list);
      out.end();
    }
  }
  return {};
}

template <class V, class Out>
base::Status push_log_row(Out& out, const V& record_value, const RecordContext& context) {
  const Fields<V> record(record_value);
  AttributeList& log_attributes = record_attributes<0>();
  // The log's attributes come first so the session lookup can include them along with the scope's
  // and resource's attributes.
  VELUN_TRY(read_attributes(member(record, "attributes"), log_attributes));
  const std::optional<std::string> session = session_id_in_scope(
      log_attributes, *context.scope.attributes, *context.resource.attributes, context.session_key);
  const std::optional<int64_t> observed = VELUN_TRY(timestamp_member(record, "observedTimeUnixNano"));
  const std::optional<int64_t> time = VELUN_TRY(timestamp_member(record, "timeUnixNano"));
  const std::optional<HexId> trace_id = VELUN_TRY(id_field(record, "traceId", "log traceId", 32));
  const std::optional<HexId> span_id = VELUN_TRY(id_field(record, "spanId", "log spanId", 16));
  std::optional<int64_t> severity;
  // A present severityNumber may be a number, a decimal string or a name known to
  // lookup_severity_number. It must fall within 0 to 24. A null severityNumber fails because
  // parse_i64 refuses null.
  if (const std::optional<V> value = member(record, "severityNumber")) {
    severity = VELUN_TRY(enum_integer_field(value, lookup_severity_number));
    if (!severity || *severity < 0 || *severity > 24) {
      return base::fail("severityNumber must be an OTLP severity number from 0 through 24");
    }
  }
  bool has_body = false;
  std::string& body = row_text<0>();
  std::string_view body_type;
  std::string& body_json = row_text<1>();
  // A null body, a body with no recognized arm, and a body whose arm holds null all leave the
  // three body columns empty.
  if (const std::optional<V> value = member(record, "body"); value && value->kind() != JsonKind::Null) {
    if (const std::optional<AnyValueArm<V>> arm = VELUN_TRY(any_value_arm(*value))) {
      has_body = VELUN_TRY(append_any_value_text(*arm, body));
      if (has_body) {
        body_type = any_value_kind_name(arm->kind);
        // body_json holds the whole AnyValue object, while body holds only the text of its arm.
        write_compact_json(body_json, *value);
      }
    }
  }
  const std::optional<int64_t> flags = VELUN_TRY(count_member(record, "flags"));
  const std::optional<int64_t> dropped = VELUN_TRY(count_member(record, "droppedAttributesCount"));

  VELUN_TRY(out.room());
  out.begin(context, OTEL_LOGS, time, session);
  put_timestamp(out, col::observed_time, observed);
  put_text(out, col::trace_id, trace_id);
  put_text(out, col::span_id, span_id);
  put_long(out, col::severity_number, severity);
  put_text(out, col::severity_text, text_member(record, "severityText"));
  put_text(out, col::event_name, text_member(record, "eventName"));
  if (has_body) {
    out.text(col::body, body);
    out.text(col::body_type, body_type);
    out.text(col::body_json, body_json);
  }
  put_long(out, col::flags, flags);
  put_long(out, col::dropped_attributes_count, dropped);
  out.attributes(col::log_attributes, log_attributes);
  out.end();
  return {};
}

// What every point of one metric shares.
template <class V>
struct MetricContext {
  // The texts and the metadata are views into the request document. arm refers to the entry of
  // kMetricArms that the metric sets.
  std::optional<std::string_view> name;
  std::optional<std::string_view> description;
  std::optional<std::string_view> unit;
  std::optional<V> metadata;
  const MetricArm& arm;
  std::optional<std::string_view> temporality;
  std::optional<bool> monotonic;
};

// The first exemplar that carries a usable id gives the point its ids;
// unusable ids count as none here (the exemplar itself is skipped later).
template <class V>
std::pair<std::optional<HexId>, std::optional<HexId>> point_ids(const std::optional<typename V::Elements>& exemplars) {
  // Errors from id_field are ignored here, so a malformed id counts as no id and the search moves
  // on to the next exemplar.
  if (!exemplars) return {};
  for (V exemplar : *exemplars) {
    auto trace_id = id_field(exemplar, "traceId", "metric exemplar traceId", 32);
    auto span_id = id_field(exemplar, "spanId", "metric exemplar spanId", 16);
    std::optional<HexId> t = trace_id ? *trace_id : std::nullopt;
    std::optional<HexId> s = span_id ? *span_id : std::nullopt;
    // The first exemplar with either id gives both ids, even if one of them is missing. For
    // example, an exemplar with only a spanId yields no trace id.
    if (t || s) return {t, s};
  }
  return {};
}

template <class V, class Out>
base::Status push_exemplar_row(Out& out, const V& exemplar_value, const MetricContext<V>& metric,
                               const std::optional<std::string>& session, const RecordContext& context) {
  // The caller checks room before this runs. Every fallible read happens before begin().
  const Fields<V> exemplar(exemplar_value);
  const std::optional<int64_t> time = VELUN_TRY(timestamp_member(exemplar, "timeUnixNano"));
  // Exemplars have no NO_RECORDED_VALUE flag here, so each must carry asDouble or asInt.
  const NumericValue number = VELUN_TRY(numeric_point_value(exemplar, false, "metric exemplar"));
  const std::optional<HexId> trace_id = VELUN_TRY(id_field(exemplar, "traceId", "metric exemplar traceId", 32));
  const std::optional<HexId> span_id = VELUN_TRY(id_field(exemplar, "spanId", "metric exemplar spanId", 16));
  AttributeList& filtered = record_attributes<1>();
  VELUN_TRY(read_attributes(member(exemplar, "filteredAttributes"), filtered));
  out.begin(context, OTEL_METRIC_EXEMPLARS, time, session);
  put_text(out, col::metric_name, metric.name);
  out.text(col::metric_type, metric.arm.metric_type);
  put_text(out, col::trace_id, trace_id);
  put_text(out, col::span_id, span_id);
  if (number.double_value) out.real(col::value, *number.double_value);
  put_long(out, col::int_value, number.int_value);
  std::string& value_json = row_text<0>();
  // The row's value_json is the whole exemplar's compact JSON. Slot 0 is free again because the
  // point's row has already taken its text.
  write_compact_json(value_json, exemplar_value);
  out.text(col::value_json, value_json);
  out.attributes(col::filtered_attributes, filtered);
  out.end();
  return {};
}

template <class V, class Out>
base::Status push_point_rows(Out& out, const V& point_value, const MetricContext<V>& metric,
                             const RecordContext& context) {
  const Fields<V> point(point_value);
  AttributeList& point_attributes = record_attributes<0>();
  VELUN_TRY(read_attributes(member(point, "attributes"), point_attributes));
  const std::optional<std::string> session = session_id_in_scope(
      point_attributes, *context.scope.attributes, *context.resource.attributes, context.session_key);
  const std::optional<int64_t> time = VELUN_TRY(timestamp_member(point, "timeUnixNano"));
  const std::optional<int64_t> start = VELUN_TRY(timestamp_member(point, "startTimeUnixNano"));
  const std::optional<int64_t> flags = VELUN_TRY(count_member(point, "flags"));
  // The lowest bit of flags is read as NO_RECORDED_VALUE.
  const bool no_recorded_value = flags && (*flags & 1) != 0;
  // Metric arms without a number keep this default. The point type becomes no_recorded_value when
  // the flag is set, and the metric's own type otherwise.
  NumericValue number{std::nullopt, no_recorded_value ? "no_recorded_value" : metric.arm.metric_type, std::nullopt};
  if (metric.arm.has_number) number = VELUN_TRY(numeric_point_value(point, no_recorded_value, "metric point"));
  const auto exemplars = VELUN_TRY(array_member(point, "exemplars"));
  // The point takes the ids of its first exemplar that has a usable one.
  auto [trace_id, span_id] = point_ids<V>(exemplars);
  std::string& value_json = row_text<0>();
  if (metric.metadata) {
    // Members in key order: "data_point" sorts before "metric_metadata".
    value_json = R"({"data_point":)";
    write_compact_json(value_json, point_value);
    value_json += R"(,"metric_metadata":)";
    write_compact_json(value_json, *metric.metadata);
    value_json.push_back('}');
  } else {
    write_compact_json(value_json, point_value);
  }

  VELUN_TRY(out.room());
  out.begin(context, OTEL_METRIC_POINTS, time, session);
  put_timestamp(out, col::start_time, start);
  put_text(out, col::trace_id, trace_id);
  put_text(out, col::span_id, span_id);
  put_text(out, col::metric_name, metric.name);
  put_text(out, col::metric_description, metric.description);
  put_text(out, col::metric_unit, metric.unit);
  out.text(col::metric_type, metric.arm.metric_type);
  out.text(col::point_type, number.point_type);
  put_text(out, col::aggregation_temporality, metric.temporality);
  if (metric.monotonic) out.boolean(col::is_monotonic, *metric.monotonic);
  if (number.double_value) out.real(col::value, *number.double_value);
  put_long(out, col::int_value, number.int_value);
  out.text(col::value_json, value_json);
  out.attributes(col::point_attributes, point_attributes);
  put_long(out, col::flags, flags);
  out.end();

  // An unreadable exemplar is reported and skipped, while the point's row and the rest of the
  // payload are kept.
  if (exemplars) {
    for (V exemplar : *exemplars) {
      // Out of budget is the payload's refusal, not an exemplar to skip.
      VELUN_TRY(out.room());
      // Every check of an exemplar comes before its row is begun, so a skipped
      // one leaves no partial row behind.
      if (base::Status pushed = push_exemplar_row(out, exemplar, metric, session, context); !pushed) {
        print_warning(fmt::format(
            "skipping unreadable exemplar; the metric point and the rest of the payload are kept: {:#}",
            pushed.error()));
      }
    }
  }
  return {};
}

template <class V, class Out>
base::Status push_metric_rows(Out& out, const V& metric_value, const RecordContext& context) {
  const Fields<V> metric(metric_value);
  const std::optional<std::string_view> name = text_member(metric, "name");
  const std::optional<std::string_view> description = text_member(metric, "description");
  const std::optional<std::string_view> unit = text_member(metric, "unit");
  // Metadata is kept as it stands whatever its kind, and it is written into each point's
  // value_json.
  const std::optional<V> metadata = member(metric, "metadata");

  const MetricArm* arm = nullptr;
  std::optional<V> arm_value;
  // Every arm of kMetricArms is checked, with null members skipped. For example, a metric with
  // both "gauge" and "sum" set fails, naming both arms.
  for (const MetricArm& candidate : kMetricArms) {
    const std::optional<V> value = member(metric, candidate.member);
    if (!value || value->kind() == JsonKind::Null) continue;
    if (arm != nullptr) {
      return base::failf("metric sets multiple OTLP data oneof arms: {} and {}", arm->member, candidate.member);
    }
    arm = &candidate;
    arm_value = value;
  }
  // A metric with no arm, or whose arm is not an object, is only warned about and skipped. The
  // walk continues with the next metric.
  if (arm == nullptr) {
    print_warning(fmt::format("skipping metric {}; it sets no recognized OTLP data arm", metric_label(name)));
    return {};
  }
  if (arm_value->kind() != JsonKind::Object) {
    print_warning(fmt::format("skipping metric {}; its {} arm is not an object", metric_label(name), arm->member));
    return {};
  }

  std::optional<std::string_view> temporality;
  if (arm->has_temporality) {
    // A missing aggregationTemporality takes code 0.
    temporality = VELUN_TRY(enum_text(arm_value->find("aggregationTemporality"), kAggregationTemporalities));
  }
  std::optional<bool> monotonic;
  if (arm->has_monotonic) {
    const std::optional<V> value = arm_value->find("isMonotonic");
    if (value && value->kind() != JsonKind::Boolean) return base::fail("isMonotonic must be a boolean");
    // A missing isMonotonic counts as false. Any kind other than a boolean fails.
    monotonic = value && value->boolean();
  }
  const MetricContext<V> metric_context{name, description, unit, metadata, *arm, temporality, monotonic};
  if (const auto points = VELUN_TRY(array_member(*arm_value, "dataPoints"))) {
    // Any failure in a point stops the whole walk. Only exemplar failures are skipped.
    for (V point : *points) VELUN_TRY(push_point_rows(out, point, metric_context, context));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The walk

template <class V, class Out>
base::Status push_rows(Out& out, const V& root, std::string_view default_tenant, int64_t ingest_time,
                       std::optional<std::string_view> session_key, const std::optional<AgentId>& agent) {
  static constexpr std::array<std::string_view, 3> kResourceKeys = {"resourceSpans", "resourceLogs",
                                                                    "resourceMetrics"};
  static constexpr std::array<std::string_view, 3> kScopeKeys = {"scopeSpans", "scopeLogs", "scopeMetrics"};
  static constexpr std::array<std::string_view, 3> kRecordKeys = {"spans", "logRecords", "metrics"};
  // It is enough for a key to be present, even as null. For example, {"resourceLogs":null} passes
  // this check and then writes no rows.
  const bool has_signal =
      std::ranges::any_of(kResourceKeys, [&](std::string_view key) { return member(root, key).has_value(); });
  if (!has_signal) return base::fail("OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics");

  const AgentId* given_agent = agent ? &*agent : nullptr;
  // The signal index picks matching keys from the three tables, giving spans, then logs, then
  // metrics. Each signal is walked in that order.
  for (size_t signal = 0; signal < kResourceKeys.size(); ++signal) {
    const auto blocks = VELUN_TRY(array_member(root, kResourceKeys[signal]));
    if (!blocks) continue;
    for (V block : *blocks) {
      // The resource context is built before the scope list is looked at, so a bad resource fails
      // even in a block with no scopes.
      const ResourceContext resource = VELUN_TRY(resource_context(block, default_tenant, given_agent));
      const auto scopes = VELUN_TRY(array_member(block, kScopeKeys[signal]));
      if (!scopes) continue;
      for (V scope_block : *scopes) {
        const ScopeContext scope = VELUN_TRY(scope_context(scope_block));
        const auto records = VELUN_TRY(array_member(scope_block, kRecordKeys[signal]));
        if (!records) continue;
        const RecordContext context{resource, scope, ingest_time, session_key};
        for (V record : *records) {
          // The record handler is chosen by signal index: 0 for spans, 1 for logs and 2 for
          // metrics.
          switch (signal) {
            case 0: VELUN_TRY(push_span_rows(out, record, context)); break;
            case 1: VELUN_TRY(push_log_row(out, record, context)); break;
            default: VELUN_TRY(push_metric_rows(out, record, context)); break;
          }
        }
      }
    }
  }
  return {};
}

}  // namespace velun::walk
