/*
 * Reads an OTLP export request straight from its protobuf wire bytes and presents it to the row
 * walk as OTLP/JSON values, without building any messages. is_plain must accept the whole body
 * first. It checks the body in one pass that allocates nothing: varints and lengths are whole and
 * stay inside the buffer, declared wire types are kept, strings are valid UTF-8, singular messages
 * and oneofs appear at most once, and nesting is at most 64 deep. Only after that may the
 * unchecked readers (read_varint, skip_varint, read_field) run, because they never test for the
 * end. A ProtobufWireView is a Null, Message, Array or Scalar node over a byte range. find,
 * for_each_member and write_compact_json rescan a message with index to locate each field's span;
 * member turns a span into a child view, and the Elements iterator walks a repeated field's
 * occurrences, packed or not. parse_otlp_routed_wire validates the body, then hands the root view
 * and a thread-local text arena to walk::push_rows.
 */
#include "src/decode/protobuf_wire.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "src/otlp/internal.h"
#include "src/otlp/walk.h"

namespace velun {

namespace pb = google::protobuf;
using protobuf_form::FieldPlan;
using protobuf_form::Form;
using protobuf_form::MessagePlan;
using protobuf_wire::FieldSpan;

namespace {

using protobuf_form::kFixed32;
using protobuf_form::kFixed64;
using protobuf_form::kLengthDelimited;
using protobuf_form::kVarint;
using protobuf_form::wire_type_of;
using protobuf_form::WireType;

// ---------------------------------------------------------------------------
// Bytes already found plain: every read stays inside them.

uint64_t read_varint(const char*& p) {
  // A value below 128 is a single byte and returns here; tags and most small values take this
  // path.
  auto byte = static_cast<uint8_t>(*p++);
  if (byte < 0x80) return byte;
  uint64_t value = byte & 0x7F;
  // Each further byte supplies the next seven bits, lowest group first: bytes 0xAC 0x02 give 0x2C
  // | (2 << 7) = 300. The loop has no end test or byte limit, so it relies on is_plain having
  // proved the varint whole and at most ten bytes long.
  for (int shift = 7;; shift += 7) {
    byte = static_cast<uint8_t>(*p++);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// Moves past a varint without computing it, stopping just after the first byte whose high bit is
// clear.
void skip_varint(const char*& p) {
  while (static_cast<uint8_t>(*p++) >= 0x80) {
  }
}

// One field at `p`: its number and wire type, and its value's bytes (of a
// length-delimited field, its content); `p` moves past it.
struct WireField {
  uint32_t number;
  uint32_t wire;
  // For varint and fixed fields, begin and end bound the value's own bytes; for length-delimited
  // fields, they bound the content after the length prefix.
  const char* begin;
  const char* end;
};

// The tag's low three bits are the wire type and the rest is the number: tag 0x0A gives field 1,
// wire type 2.
WireField read_field(const char*& p) {
  const auto tag = static_cast<uint32_t>(read_varint(p));
  // begin starts just after the tag, so a scalar's span holds neither the tag nor a length.
  WireField field{tag >> 3, tag & 7, p, p};
  switch (field.wire) {
    case kVarint: skip_varint(p); break;
    case kFixed64: p += 8; break;
    case kFixed32: p += 4; break;
    // Wire type 2 is the only other type that is_plain lets through, for known and unknown fields
    // alike, so the default reads a length prefix.
    default: {
      const auto size = static_cast<size_t>(read_varint(p));
      field.begin = p;
      p += size;
      break;
    }
  }
  // end is taken after advancing, so for wire type 2 the span is exactly the content.
  field.end = p;
  return field;
}

// The elements an occurrence of `field` holds.
uint32_t elements_in(const FieldPlan& field, const WireField& occurrence) {
  // A field that cannot be packed, or a packable one sent unpacked (any wire type but 2), holds
  // one element per occurrence.
  if (!field.packable || occurrence.wire != kLengthDelimited) return 1;
  switch (wire_type_of(field.type)) {
    // A packed fixed run holds its length divided by the width: 24 content bytes of fixed64 are 3
    // elements. is_plain has already checked that the length divides evenly.
    case kFixed64: return static_cast<uint32_t>((occurrence.end - occurrence.begin) / 8);
    case kFixed32: return static_cast<uint32_t>((occurrence.end - occurrence.begin) / 4);
    default: {
      uint32_t count = 0;
      // Each varint ends with exactly one byte below 0x80, so counting those bytes counts the
      // varints: 0x96 0x01 0x05 holds two.
      for (const char* b = occurrence.begin; b != occurrence.end; ++b) count += static_cast<uint8_t>(*b) < 0x80;
      return count;
    }
  }
}

// Past one element of a packed run of `field`.
void skip_element(const FieldPlan& field, const char*& p) {
  // Uses the same widths as elements_in, so the iterator's steps agree with the counted elements.
  switch (wire_type_of(field.type)) {
    case kFixed64: p += 8; break;
    case kFixed32: p += 4; break;
    default: skip_varint(p); break;
  }
}

// ---------------------------------------------------------------------------
// Finding bytes plain

constexpr int kMaxPlainDepth = 64;

// A whole varint of at most `max_bytes` bytes; of ten, one whose value fits 64
// bits (the library would drop the rest).
bool varint(const char*& p, const char* end, int max_bytes, uint64_t& value) {
  // The fast path handles a one-byte varint. An empty tail skips it and fails on the loop's first
  // test.
  if (p != end && static_cast<uint8_t>(*p) < 0x80) {
    value = static_cast<uint8_t>(*p++);
    return true;
  }
  value = 0;
  // max_bytes is 5 for tags and lengths (32 bits) and 10 for values.
  for (int i = 0; i < max_bytes; ++i) {
    if (p == end) return false;
    const auto byte = static_cast<uint8_t>(*p++);
    // The tenth byte carries only bit 63. A value above 1 would set bits beyond 64, and a
    // continuation bit would ask for an eleventh byte, so both are refused.
    if (i == 9 && byte > 1) return false;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return true;
  }
  // Every byte up to max_bytes had its continuation bit set, so the varint is too long.
  return false;
}

// As the library checks it; ASCII skipped eight bytes at a time.
bool valid_utf8(const char* p, const char* end) {
  // Stops at the first eight-byte word with any high bit set, and the rest is checked from that
  // word on.
  for (uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080) != 0) break;
  }
  while (p != end && static_cast<uint8_t>(*p) < 0x80) ++p;
  return p == end || base::is_valid_utf8(std::string_view(p, static_cast<size_t>(end - p)));
}

bool length_delimited(const char*& p, const char* end, const char*& content) {
  uint64_t size;
  // A length is a varint of at most five bytes and must fit in what remains, so the content never
  // runs past end.
  if (!varint(p, end, 5, size) || size > static_cast<uint64_t>(end - p)) return false;
  content = p;
  p += size;
  return true;
}

// Wire types 3 and 4 (groups), 6 and 7 fall to the default and are refused.
bool skip_scalar(uint32_t wire, const char*& p, const char* end) {
  uint64_t ignored;
  switch (wire) {
    case kVarint: return varint(p, end, 10, ignored);
    case kFixed64:
    case kFixed32: {
      const std::ptrdiff_t width = wire == kFixed64 ? 8 : 4;
      // A truncated fixed value is refused rather than read past end.
      if (end - p < width) return false;
      p += width;
      return true;
    }
    default: return false;
  }
}

bool skip_unknown(uint32_t wire, const char*& p, const char* end) {
  const char* content;
  // An unknown field only needs its extent, and its length-delimited content is not looked into.
  return wire == kLengthDelimited ? length_delimited(p, end, content) : skip_scalar(wire, p, end);
}

bool packed(WireType declared, const char*& p, const char* end) {
  const char* content;
  if (!length_delimited(p, end, content)) return false;
  // Fixed runs must hold whole elements: 10 content bytes under a fixed32 field leave 2 over and
  // are refused.
  if (declared != kVarint) return (p - content) % (declared == kFixed64 ? 8 : 4) == 0;
  while (content < p) {
    // Passing p as the end keeps each varint inside the content, so the last varint must end
    // exactly there.
    if (!skip_scalar(kVarint, content, p)) return false;
  }
  return true;
}

bool plain_message(const MessagePlan& plan, const char* p, const char* end, int depth) {
  // by_number is indexed by field number. Numbers above kMaxIndexedNumber would not fit the 32-bit
  // seen_messages mask or the view's fixed span arrays, so such plans are refused outright.
  if (plan.by_number.size() > ProtobufWireView::kMaxIndexedNumber + 1) return false;
  uint32_t seen_messages = 0;  // singular message fields, by number
  uint64_t seen_oneofs = 0;    // by index
  while (p < end) {
    uint64_t tag;
    // A tag is a varint of at most five bytes and must fit 32 bits.
    if (!varint(p, end, 5, tag) || tag > UINT32_MAX) return false;
    const auto number = static_cast<uint32_t>(tag >> 3);
    const auto wire = static_cast<uint32_t>(tag & 7);
    // Field number 0 is not a valid protobuf field number.
    if (number == 0) return false;
    const FieldPlan* field = plan.numbered(number);
    if (field == nullptr) {
      if (!skip_unknown(wire, p, end)) return false;
      continue;
    }
    // A second member of the same oneof, even a different field, would leave the meaning to
    // whichever one a reader keeps, so it is refused; index 64 and above cannot be tracked in the
    // mask.
    if (const int oneof = field->oneof_index; oneof >= 0) {
      if (oneof >= 64 || (seen_oneofs & (uint64_t{1} << oneof)) != 0) return false;
      seen_oneofs |= uint64_t{1} << oneof;
    }
    const WireType declared = wire_type_of(field->type);
    // A repeated scalar may arrive packed under wire type 2 whatever its declared type. This is
    // tested before the declared-type comparison, which a packed run would fail.
    if (wire == kLengthDelimited && field->packable) {
      if (!packed(declared, p, end)) return false;
      continue;
    }
    // Any other mismatch, such as a varint sent for a string field, is refused.
    if (wire != declared) return false;
    if (wire != kLengthDelimited) {
      if (!skip_scalar(wire, p, end)) return false;
      continue;
    }
    const char* content;
    if (!length_delimited(p, end, content)) return false;
    // After the packed case, only strings, bytes and messages may use wire type 2 among known
    // fields, so any other type is refused.
    switch (field->type) {
      case pb::FieldDescriptor::TYPE_STRING:
        if (!valid_utf8(content, p)) return false;
        break;
      case pb::FieldDescriptor::TYPE_BYTES:
        break;
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        // Repeated messages may recur. A singular message seen twice would be merged by the
        // library, and the view reads only one occurrence, so that case is refused.
        if (!field->repeated) {
          const uint32_t bit = uint32_t{1} << number;  // number <= kMaxIndexedNumber
          if ((seen_messages & bit) != 0) return false;
          seen_messages |= bit;
        }
        // The root is depth 0, so messages may nest 64 levels down; the 65th level is refused
        // before recursing.
        if (depth + 1 > kMaxPlainDepth || !plain_message(*field->message, content, p, depth + 1)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

namespace protobuf_wire {

bool is_plain(const MessagePlan& plan, std::string_view bytes) {
  // Bodies larger than INT_MAX are refused, which keeps byte counts and pointer differences within
  // int range.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  return plain_message(plan, bytes.data(), bytes.data() + bytes.size(), 0);
}

}  // namespace protobuf_wire

// ---------------------------------------------------------------------------
// The view

void ProtobufWireView::index(FieldSpan* spans, uint32_t only) const {
  // Only the counts are reset; begin and end mean something only once count is nonzero.
  const size_t numbers = plan_->by_number.size();
  for (size_t n = 0; n < numbers; ++n) spans[n].count = 0;
  const char* p = bytes_;
  while (p < end_) {
    const char* at = p;
    // Every call scans the message from its start, so each find costs one full pass.
    const WireField occurrence = read_field(p);
    // With `only` set, every other number is passed over; otherwise numbers beyond the plan's
    // table are passed over as unknown.
    if (only != 0 ? occurrence.number != only : occurrence.number >= numbers) continue;
    const FieldPlan* field = plan_->by_number[occurrence.number];
    // A number inside the table with no declared field is unknown too.
    if (field == nullptr) continue;
    FieldSpan& span = spans[occurrence.number];
    if (field->repeated) {
      // A repeated field's span starts at its first occurrence's tag (`at`, taken before
      // read_field moved p), so the iterator can rescan from there.
      if (span.count == 0) span.begin = at;
      span.count += elements_in(*field, occurrence);
    } else {
      // A singular field keeps its last occurrence, as the last scalar value wins; is_plain
      // already limits singular messages to one.
      span = {occurrence.begin, occurrence.end, 1};
    }
  }
}

ProtobufWireView ProtobufWireView::member(const FieldPlan& field, const FieldSpan& span) const {
  if (field.repeated) {
    // A repeated field that never occurs gets a null start and count 0, so its Elements begin
    // equals its end.
    return ProtobufWireView(Node::Array, &field, nullptr, span.count != 0 ? span.begin : nullptr, end_, span.count,
                            texts_);
  }
  // An absent singular message is null rather than an empty object.
  if (field.form == Form::Message) {
    if (span.count == 0) return ProtobufWireView(Node::Null, nullptr, nullptr, nullptr, nullptr, 0, texts_);
    return ProtobufWireView(Node::Message, nullptr, field.message, span.begin, span.end, 0, texts_);
  }
  if (span.count == 0) {
    // An absent proto3 optional scalar is null. Any other absent scalar is its type's default,
    // read through a null bytes_ that varint, fixed and bytes turn into zero or an empty string.
    if (field.proto3_optional) return ProtobufWireView(Node::Null, nullptr, nullptr, nullptr, nullptr, 0, texts_);
    return ProtobufWireView(Node::Scalar, &field, nullptr, nullptr, nullptr, 0, texts_);  // the default
  }
  return ProtobufWireView(Node::Scalar, &field, nullptr, span.begin, span.end, 0, texts_);
}

std::optional<ProtobufWireView> ProtobufWireView::find(std::string_view key) const {
  for (const FieldPlan& field : plan_->fields) {
    // A key that matches no field in the plan gives nullopt.
    if (field.key != key) continue;
    const auto number = static_cast<uint32_t>(field.field->number());
    FieldSpan spans[kMaxIndexedNumber + 1];
    index(spans, number);
    // An unset oneof member is absent, not a default value.
    if (field.oneof != nullptr && spans[number].count == 0) return std::nullopt;
    return member(field, spans[number]);
  }
  return std::nullopt;
}

ProtobufWireView::Elements::iterator ProtobufWireView::Elements::begin() const {
  iterator it(this, 0);
  // With no elements the iterator stays at index 0, which equals count_ and so equals end(); scan_
  // stays null.
  if (count_ != 0) {
    it.scan_ = first_;
    it.next_occurrence();
  }
  return it;
}

// count_ promises that another occurrence lies ahead, so this loop has no end test.
void ProtobufWireView::Elements::iterator::next_occurrence() {
  const FieldPlan& field = *elements_->field_;
  const auto number = static_cast<uint32_t>(field.field->number());
  for (;;) {
    const WireField occurrence = read_field(scan_);
    if (occurrence.number != number) continue;
    // An empty packed run adds no elements in elements_in, so it must be passed over, or the
    // iterator would stop on an element that does not exist.
    if (field.packable && occurrence.wire == kLengthDelimited && occurrence.begin == occurrence.end) continue;
    at_ = occurrence.begin;
    run_end_ = occurrence.end;
    return;
  }
}

ProtobufWireView::Elements::iterator& ProtobufWireView::Elements::iterator::operator++() {
  ++index_;
  // At count_ the iterator equals end(), and nothing past the last element is read.
  if (index_ == elements_->count_) return *this;
  const FieldPlan& field = *elements_->field_;
  // Inside a packed run, step one element and stay while the run has more. An unpacked occurrence
  // steps straight to run_end_, and the next occurrence is then found.
  if (field.packable) {
    skip_element(field, at_);
    if (at_ != run_end_) return *this;
  }
  next_occurrence();
  return *this;
}

ProtobufWireView ProtobufWireView::Elements::iterator::operator*() const {
  const FieldPlan& field = *elements_->field_;
  // A message element spans its whole occurrence. A scalar element spans from at_ to the end of
  // its run, and the readers decode only the first value there.
  if (field.form == Form::Message) {
    return ProtobufWireView(Node::Message, nullptr, field.message, at_, run_end_, 0, elements_->texts_);
  }
  return ProtobufWireView(Node::Scalar, &field, nullptr, at_, run_end_, 0, elements_->texts_);
}

uint64_t ProtobufWireView::varint() const {
  // A null bytes_ stands for an absent scalar, whose default is 0.
  if (bytes_ == nullptr) return 0;
  const char* p = bytes_;
  return read_varint(p);
}

namespace {

template <class T>
T fixed(const char* bytes) {
  if (bytes == nullptr) return 0;
  T value;
  // memcpy avoids an unaligned read of the wire bytes.
  std::memcpy(&value, bytes, sizeof value);  // little-endian, as the wire
  return value;
}

}  // namespace

int64_t ProtobufWireView::signed_value() const {
  switch (field_->type) {
    case pb::FieldDescriptor::TYPE_SINT32: {
      // ZigZag decoding, (z >> 1) ^ -(z & 1): z = 3 gives 1 ^ all-ones = -2, and z = 4 gives 2.
      const auto zigzag = static_cast<uint32_t>(varint());
      return static_cast<int32_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
    }
    case pb::FieldDescriptor::TYPE_SINT64: {
      const uint64_t zigzag = varint();
      return static_cast<int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
    }
    case pb::FieldDescriptor::TYPE_SFIXED32: return fixed<int32_t>(bytes_);
    case pb::FieldDescriptor::TYPE_SFIXED64: return fixed<int64_t>(bytes_);
    // An int64 is sent as its 64-bit two's complement, so a cast recovers it.
    case pb::FieldDescriptor::TYPE_INT64: return static_cast<int64_t>(varint());
    // A negative int32 is sent as a ten-byte varint sign-extended to 64 bits. Keeping the low 32
    // bits and casting gives the value, so all-ones reads as -1.
    default: return static_cast<int32_t>(static_cast<uint32_t>(varint()));  // int32 and enums
  }
}

uint64_t ProtobufWireView::unsigned_value() const {
  switch (field_->type) {
    case pb::FieldDescriptor::TYPE_FIXED32: return fixed<uint32_t>(bytes_);
    case pb::FieldDescriptor::TYPE_FIXED64: return fixed<uint64_t>(bytes_);
    // uint32 keeps only the low 32 bits of the varint.
    case pb::FieldDescriptor::TYPE_UINT32: return static_cast<uint32_t>(varint());
    default: return varint();
  }
}

double ProtobufWireView::real_value() const {
  // A float widens to double exactly.
  if (field_->type == pb::FieldDescriptor::TYPE_FLOAT) return fixed<float>(bytes_);
  return fixed<double>(bytes_);
}

JsonKind ProtobufWireView::kind() const {
  switch (node_) {
    case Node::Null: return JsonKind::Null;
    case Node::Message: return JsonKind::Object;
    case Node::Array: return JsonKind::Array;
    case Node::Scalar: break;
  }
  // A scalar's kind depends on its form; the lambdas let only the reader a form needs decode the
  // value.
  return protobuf_form::scalar_kind(
      field_->form, [&] { return signed_value(); }, [&] { return real_value(); });
}

uint64_t ProtobufWireView::unsigned_number() const {
  // Integer forms are read signed and then reinterpreted, so -1 is returned as 2^64 - 1.
  return field_->form == Form::Integer ? static_cast<uint64_t>(signed_value()) : unsigned_value();
}

std::string_view ProtobufWireView::string() const {
  // The shared text writer picks a reader by the field's form, and only the reader it calls
  // decodes anything.
  return protobuf_form::scalar_text(
      *field_, *texts_, [&] { return bytes(); }, [&] { return signed_value(); },
      [&] { return unsigned_value(); }, [&] { return real_value(); });
}

std::optional<int64_t> ProtobufWireView::decimal_as_i64() const {
  if (field_->form != Form::Decimal) return std::nullopt;
  // 64-bit signed types keep their sign. The other types are read unsigned and must fit int64, so
  // 2^63 gives nullopt.
  if (field_->field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64) return signed_value();
  const uint64_t value = unsigned_value();
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(value);
}

base::Result<std::optional<HexId>> ProtobufWireView::id(std::string_view label, size_t hex_length) const {
  // Ids not stored as raw bytes go through the text path.
  if (field_->form != Form::Hex) return id_text(string(), label, hex_length);
  const std::string_view id_bytes = bytes();
  // All zeros, or none, is no id whatever the length.
  if (std::ranges::all_of(id_bytes, [](char c) { return c == 0; })) return std::nullopt;
  // 32 characters hold the hex of a 16-byte id, the longest length that is accepted.
  char hex[32];
  // The byte count must match the requested length: 8 bytes against a 32-character request fail,
  // as does any request above 32.
  if (2 * id_bytes.size() != hex_length || hex_length > sizeof hex) return base::fail(id_length_error(label, hex_length));
  protobuf_form::write_hex(hex, id_bytes);
  return HexId(std::string_view(hex, hex_length));
}

void ProtobufWireView::write_compact_json(std::string& out) const {
  switch (node_) {
    case Node::Message: {
      FieldSpan spans[kMaxIndexedNumber + 1];
      // Passing 0 fills every number's span in one pass, unlike find, which rescans for each key.
      index(spans, 0);
      out.push_back('{');
      bool first = true;
      for (const FieldPlan& field : plan_->fields) {
        // Members follow the plan's field order and leave out unset oneof members, as
        // for_each_member does.
        const FieldSpan& span = spans[field.field->number()];
        if (field.oneof != nullptr && span.count == 0) continue;
        if (!first) out.push_back(',');
        first = false;
        out += field.json_key;
        member(field, span).write_compact_json(out);  // as deep as plain bytes nest, 64 at most
      }
      out.push_back('}');
      return;
    }
    case Node::Array: {
      out.push_back('[');
      bool first = true;
      for (ProtobufWireView element : elements()) {
        if (!first) out.push_back(',');
        first = false;
        element.write_compact_json(out);
      }
      out.push_back(']');
      return;
    }
    case Node::Null:
      out += "null";
      return;
    case Node::Scalar:
      break;
  }
  // Hex and decimal texts need no escaping: written in place, not kept.
  switch (field_->form) {
    case Form::Hex: {
      const size_t at = out.size();
      // Makes room for two quotes and two hex digits per byte: a 4-byte value grows out by 10.
      out.resize(at + 2 * bytes().size() + 2);
      out[at] = '"';
      protobuf_form::write_hex(out.data() + at + 1, bytes());
      out.back() = '"';
      return;
    }
    case Form::Decimal:
      out.push_back('"');
      // Uses the same signed or unsigned split as decimal_as_i64.
      if (field_->field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64) {
        write_decimal(out, signed_value());
      } else {
        write_decimal(out, unsigned_value());
      }
      out.push_back('"');
      return;
    default:
      // Every other scalar form goes through the walk's general writer for a view.
      walk::write_json_open(out, *this);
      return;
  }
}

std::optional<base::Result<RoutedBatches>> parse_otlp_routed_wire(const pb::Descriptor& request,
                                                                   std::string_view bytes,
                                                                   std::string_view default_tenant,
                                                                   int64_t ingest_time,
                                                                   std::optional<std::string_view> session_key,
                                                                   const std::optional<AgentId>& agent) {
  const MessagePlan& plan = protobuf_form::plan_of(request);
  // A body that is not plain returns nullopt, leaving it to the library's decoder and its errors.
  if (!protobuf_wire::is_plain(plan, bytes)) return std::nullopt;
  // Kept between the requests of a thread, as the walk's own buffers are.
  constexpr size_t kKeptTextBytes = 4 << 20;
  // One arena per thread, reused by every request on that thread.
  thread_local protobuf_form::TextArena texts;
  struct ReuseAfter {
    // Runs on every return, whether success or error, once push_rows has finished with the texts,
    // and hands kKeptTextBytes (4 << 20, so 4 MiB) to reuse.
    ~ReuseAfter() { texts.reuse(kKeptTextBytes); }
  } reuse_after;
  ColumnsOut out;
  if (base::Status pushed =
          walk::push_rows(out, ProtobufWireView(plan, bytes, texts), default_tenant, ingest_time, session_key, agent);
      !pushed) {
    return base::Result<RoutedBatches>(std::unexpected(std::move(pushed).error()));
  }
  return std::move(out).finish();
}

}  // namespace velun
