// A decoded OTLP protobuf request read as its OTLP/JSON form, without writing
// that form out: a view with the interface of json_view.h over the
// generated messages, so that the OTLP walk routes the messages themselves.
// Not for other modules.
//
// The form: every field present under its JSON name, ids as lowercase hex,
// AnyValue bytes as base64, 64-bit unsigned and int64 numbers as decimal
// texts, enums and other integers as numbers, only the set arm of a oneof,
// unset messages and unset optional numbers as null, non-finite doubles as
// null (quantiles: "NaN", "Infinity", "-Infinity").
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/otlp/otlp.h"
#include "src/otlp/json_view.h"

namespace velun {

namespace protobuf_form {

// The wire types of the protobuf encoding.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// The wire type a field of `type` is written under (packed runs aside).
inline WireType wire_type_of(google::protobuf::FieldDescriptor::Type type) {
  using google::protobuf::FieldDescriptor;
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// How a field's values appear in the form.
enum class Form : uint8_t { Text, Hex, Base64, Boolean, Integer, Unsigned, Decimal, Real, RealOrText, Message };

struct MessagePlan;

struct FieldPlan {
  std::string_view key;  // the JSON name
  const google::protobuf::FieldDescriptor* field;
  const google::protobuf::OneofDescriptor* oneof;  // a real oneof, or null
  const MessagePlan* message;                       // of message fields
  Form form;
  bool proto3_optional;  // unset reads as null
  // What reading the wire bytes needs, kept here so that it costs no
  // descriptor call.
  google::protobuf::FieldDescriptor::Type type;
  bool repeated;
  bool packable;  // a repeated number, which the wire may pack
  int oneof_index;  // of `oneof` in its message, or -1
  std::string json_key;  // `key` as a JSON string, then a colon
};

// The fields of one message type in key order.
struct MessagePlan {
  const google::protobuf::Reflection* reflection;
  // The field number of the set arm of the type's one oneof (0: none), or
  // null: read through reflection.
  uint32_t (*oneof_case)(const google::protobuf::Message&) = nullptr;
  std::vector<FieldPlan> fields;
  std::vector<const FieldPlan*> by_number;  // index: field number

  const FieldPlan* numbered(uint32_t number) const { return number < by_number.size() ? by_number[number] : nullptr; }
};

// The plan of an OTLP export request type or of any message it holds.
const MessagePlan& plan_of(const google::protobuf::Descriptor& type);

// Texts the form makes up (hex ids, decimal numbers, base64), kept for as long
// as the views that gave them.
class TextArena {
 public:
  // `size` bytes to fill, stable until the arena dies or is reused.
  char* allocate(size_t size);

  // Takes back every text handed out, keeping blocks of up to `kept_bytes`
  // in all for the next ones.
  void reuse(size_t kept_bytes);

  // The texts of the form.
  std::string_view hex(std::string_view bytes);
  std::string_view base64(std::string_view bytes);
  std::string_view decimal(int64_t value);
  std::string_view decimal(uint64_t value);

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t in_use_ = 0;  // the blocks handed out from, from the first on
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Writes the two lowercase hex digits of each byte from `out` on.
void write_hex(char* out, std::string_view bytes);

// The kind of a scalar of `form`, given how to read it as a signed integer
// (Integer) and as a double (Real, RealOrText).
template <class Signed, class Real>
JsonKind scalar_kind(Form form, Signed signed_value, Real real_value) {
  switch (form) {
    case Form::Boolean: return JsonKind::Boolean;
    case Form::Integer: return signed_value() < 0 ? JsonKind::Signed : JsonKind::Unsigned;
    case Form::Unsigned: return JsonKind::Unsigned;
    case Form::Real: return std::isfinite(real_value()) ? JsonKind::Double : JsonKind::Null;
    case Form::RealOrText: return std::isfinite(real_value()) ? JsonKind::Double : JsonKind::String;
    default: return JsonKind::String;
  }
}

// The text of a RealOrText value that is not finite.
inline std::string_view non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

// The text of a string-kind scalar of `field`, given how to read its value as
// bytes, as a signed and an unsigned integer and as a double.
template <class Bytes, class Signed, class Unsigned, class Real>
std::string_view scalar_text(const FieldPlan& field, TextArena& texts, Bytes bytes, Signed signed_value,
                             Unsigned unsigned_value, Real real_value) {
  switch (field.form) {
    case Form::Hex: return texts.hex(bytes());
    case Form::Base64: return texts.base64(bytes());
    case Form::Decimal:
      return field.field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64
                 ? texts.decimal(signed_value())
                 : texts.decimal(unsigned_value());
    case Form::RealOrText: return non_finite_text(real_value());
    default: return bytes();
  }
}

}  // namespace protobuf_form

class ProtobufView {
 public:

  // The whole request; `texts` outlives every view taken from this one.
  ProtobufView(const google::protobuf::Message& request, protobuf_form::TextArena& texts)
      : ProtobufView(Node::Message, &request, nullptr, &protobuf_form::plan_of(*request.GetDescriptor()), -1,
                     &texts) {}

  JsonKind kind() const;
  bool boolean() const;
  uint64_t unsigned_number() const;
  int64_t signed_number() const;
  double double_number() const;
  std::string_view string() const;

  // REQUIRES: an object.
  std::optional<ProtobufView> find(std::string_view key) const;

  // REQUIRES: an array.
  class Elements {
   public:
    struct iterator {
      const Elements* elements;
      int index;
      ProtobufView operator*() const { return elements->at(index); }
      iterator& operator++() {
        ++index;
        return *this;
      }
      bool operator!=(const iterator& o) const { return index != o.index; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }
    size_t size() const { return static_cast<size_t>(size_); }

   private:
    friend class ProtobufView;
    Elements(const google::protobuf::Message* message, const protobuf_form::FieldPlan* field,
             const protobuf_form::MessagePlan* plan, protobuf_form::TextArena* texts, int size)
        : message_(message), field_(field), plan_(plan), texts_(texts), size_(size) {}
    ProtobufView at(int index) const;
    const google::protobuf::Message* message_;
    const protobuf_form::FieldPlan* field_;
    const protobuf_form::MessagePlan* plan_;
    protobuf_form::TextArena* texts_;
    int size_;
  };
  Elements elements() const;

  // REQUIRES: an object. Its members in key order, each key once.
  void members_in_key_order(std::vector<std::pair<std::string_view, ProtobufView>>& out) const {
    for_each_member([&](std::string_view key, const ProtobufView& value) { out.emplace_back(key, value); });
  }
  void members_in_document_order(std::vector<std::pair<std::string_view, ProtobufView>>& out) const {
    members_in_key_order(out);
  }
  // REQUIRES: an object. Calls f(key, member) for each member in key order.
  template <class F>
  void for_each_member(F&& f) const {
    for (const protobuf_form::FieldPlan& field : plan_->fields) {
      if (is_member(field)) f(field.key, member(field));
    }
  }

 private:
  // Scalar: one value of field_ (index_ -1 for a singular field).
  enum class Node : uint8_t { Null, Message, Array, Scalar };

  ProtobufView(Node node, const google::protobuf::Message* message, const protobuf_form::FieldPlan* field,
               const protobuf_form::MessagePlan* plan, int index, protobuf_form::TextArena* texts)
      : message_(message), field_(field), plan_(plan), texts_(texts), index_(index), node_(node) {}

  bool is_member(const protobuf_form::FieldPlan& field) const;
  ProtobufView member(const protobuf_form::FieldPlan& field) const;
  ProtobufView message_view(const google::protobuf::Message& message, const protobuf_form::FieldPlan& field) const {
    return ProtobufView(Node::Message, &message, nullptr, field.message, -1, texts_);
  }
  int64_t signed_value() const;
  uint64_t unsigned_value() const;
  double real_value() const;
  std::string_view bytes_value() const;

  const google::protobuf::Message* message_;  // the message, or the one holding the field
  const protobuf_form::FieldPlan* field_;      // Array and Scalar
  const protobuf_form::MessagePlan* plan_;     // Message: its plan; else the holder's
  protobuf_form::TextArena* texts_;
  int index_;
  Node node_;
};

// parse_otlp_routed of a decoded export request.
base::Result<RoutedBatches> parse_otlp_routed_protobuf(const google::protobuf::Message& request,
                                                       std::string_view default_tenant, int64_t ingest_time,
                                                       std::optional<std::string_view> session_key,
                                                       const std::optional<AgentId>& agent);

// The OTLP/JSON value of a decoded export request.
Json otlp_json_of_protobuf(const google::protobuf::Message& request);

}  // namespace velun
