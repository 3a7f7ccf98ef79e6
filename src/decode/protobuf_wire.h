// An OTLP export request read straight from its protobuf wire bytes, in the
// OTLP/JSON form that ProtobufView presents of the decoded messages
// (protobuf.h), without building the messages. Not for other modules.
//
// Only bytes whose meaning is plain are read this way (is_plain): the library
// decodes them without fault and to exactly what the view reads. Every other
// body is the library's to decode, and to refuse with its description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"
#include "src/otlp/json_view.h"
#include "src/decode/protobuf.h"

namespace velun {

namespace protobuf_wire {

// Whether `bytes` are a message of `plan` whose meaning is plain: known fields
// under their declared wire types (repeated numbers packed or not), unknown
// fields of wire types 0, 1, 2 and 5, each singular message field and each
// oneof at most once per message, messages nested at most 64 deep, valid
// UTF-8 in string fields, whole varints and lengths. Allocates nothing.
bool is_plain(const protobuf_form::MessagePlan& plan, std::string_view bytes);

// Where one field's values lie in a message's bytes, when `count` is not 0.
// Singular fields: the last value's bytes. Repeated fields: from the first
// occurrence's tag on, and the number of elements.
struct FieldSpan {
  const char* begin;
  const char* end;
  uint32_t count;
};

}  // namespace protobuf_wire

class ProtobufWireView {
 public:
  // The whole request. REQUIRES: is_plain(plan, bytes). `bytes` and `texts`
  // outlive every view taken from this one.
  ProtobufWireView(const protobuf_form::MessagePlan& plan, std::string_view bytes, protobuf_form::TextArena& texts)
      : ProtobufWireView(Node::Message, nullptr, &plan, bytes.data(), bytes.data() + bytes.size(), 0, &texts) {}

  JsonKind kind() const;
  bool boolean() const { return varint() != 0; }
  uint64_t unsigned_number() const;
  int64_t signed_number() const { return signed_value(); }
  double double_number() const { return real_value(); }
  std::string_view string() const;
  // Of a string: what parse_decimal_i64(string()) gives when it succeeds, or
  // nullopt, without writing the text out.
  std::optional<int64_t> decimal_as_i64() const;
  // Of a string: what id_text(string(), label, hex_length) gives, without
  // writing an id's hex out.
  base::Result<std::optional<HexId>> id(std::string_view label, size_t hex_length) const;

  // REQUIRES: an object.
  std::optional<ProtobufWireView> find(std::string_view key) const;

  // REQUIRES: an array.
  class Elements {
   public:
    class iterator {
     public:
      ProtobufWireView operator*() const;
      iterator& operator++();
      bool operator!=(const iterator& o) const { return index_ != o.index_; }

     private:
      friend class Elements;
      iterator(const Elements* elements, uint32_t index) : elements_(elements), index_(index) {}
      void next_occurrence();

      const Elements* elements_;
      uint32_t index_;
      const char* scan_ = nullptr;  // where the next occurrence is looked for
      const char* at_ = nullptr;    // the element
      const char* run_end_ = nullptr;  // the end of the occurrence holding it
    };
    iterator begin() const;
    iterator end() const { return iterator(this, count_); }
    size_t size() const { return count_; }

   private:
    friend class ProtobufWireView;
    Elements(const protobuf_form::FieldPlan* field, const char* first, protobuf_form::TextArena* texts,
             uint32_t count)
        : field_(field), first_(first), texts_(texts), count_(count) {}
    const protobuf_form::FieldPlan* field_;
    const char* first_;  // the first occurrence's tag
    protobuf_form::TextArena* texts_;
    uint32_t count_;
  };
  Elements elements() const { return Elements(field_, bytes_, texts_, count_); }

  // REQUIRES: an object. Its members in key order, each key once.
  void members_in_key_order(std::vector<std::pair<std::string_view, ProtobufWireView>>& out) const {
    for_each_member([&](std::string_view key, const ProtobufWireView& value) { out.emplace_back(key, value); });
  }
  void members_in_document_order(std::vector<std::pair<std::string_view, ProtobufWireView>>& out) const {
    members_in_key_order(out);
  }
  // REQUIRES: an object. Calls f(key, member) for each member in key order.
  template <class F>
  void for_each_member(F&& f) const {
    protobuf_wire::FieldSpan spans[kMaxIndexedNumber + 1];
    index(spans, 0);
    for (const protobuf_form::FieldPlan& field : plan_->fields) {
      const protobuf_wire::FieldSpan& span = spans[field.field->number()];
      if (field.oneof == nullptr || span.count != 0) f(field.key, member(field, span));
    }
  }

  // The compact JSON text of the value, appended to `out`: what the walk's
  // write_compact_json writes, without the lists of members and elements.
  void write_compact_json(std::string& out) const;

  // The highest field number a view reads; is_plain refuses types with higher ones.
  static constexpr uint32_t kMaxIndexedNumber = 31;

 private:
  // Message: bytes_ to end_ hold it. Array: the elements of field_ in the
  // message ending at end_, from the occurrence at bytes_ on. Scalar: the
  // value of field_ at bytes_ (null: the default value), ending at end_.
  enum class Node : uint8_t { Null, Message, Array, Scalar };

  ProtobufWireView(Node node, const protobuf_form::FieldPlan* field, const protobuf_form::MessagePlan* plan,
                   const char* bytes, const char* end, uint32_t count, protobuf_form::TextArena* texts)
      : field_(field), plan_(plan), bytes_(bytes), end_(end), texts_(texts), count_(count), node_(node) {}

  // Sets spans[n] for every field number n of the plan, or only for `only`
  // when it is not 0: the count, and the bounds when it is not 0.
  void index(protobuf_wire::FieldSpan* spans, uint32_t only) const;
  ProtobufWireView member(const protobuf_form::FieldPlan& field, const protobuf_wire::FieldSpan& span) const;
  uint64_t varint() const;
  int64_t signed_value() const;
  uint64_t unsigned_value() const;
  double real_value() const;
  // Never with a null pointer, which the writers of texts may not copy from.
  std::string_view bytes() const {
    return bytes_ == nullptr ? std::string_view("") : std::string_view(bytes_, static_cast<size_t>(end_ - bytes_));
  }

  const protobuf_form::FieldPlan* field_;  // Array and Scalar
  const protobuf_form::MessagePlan* plan_;  // Message
  const char* bytes_;
  const char* end_;
  protobuf_form::TextArena* texts_;
  uint32_t count_;  // Array
  Node node_;
};

// Found by argument-dependent lookup from the walk's calls of
// write_compact_json, in place of its writer for any view.
inline void write_compact_json(std::string& out, const ProtobufWireView& value) { value.write_compact_json(out); }

// parse_otlp_routed of the wire bytes of an export request of type `request`,
// or nullopt when they are not plain.
std::optional<base::Result<RoutedBatches>> parse_otlp_routed_wire(const google::protobuf::Descriptor& request,
                                                                   std::string_view bytes,
                                                                   std::string_view default_tenant,
                                                                   int64_t ingest_time,
                                                                   std::optional<std::string_view> session_key,
                                                                   const std::optional<AgentId>& agent);

}  // namespace velun
