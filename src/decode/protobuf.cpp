/*
 * Reads OTLP export requests held as protobuf messages through the same JSON-shaped view that the
 * rows walk reads, so protobuf and JSON requests give the same rows. A table of plans, built once
 * for every message type reachable from the three export requests, gives each type its reflection,
 * its oneof-case reader and its fields sorted by JSON name and indexed by field number.
 * ProtobufView walks a message through its plan, presenting messages as objects, repeated fields
 * as arrays and the rest as scalars. Texts that a field does not already store, such as hex,
 * base64 and decimals, are written into a TextArena that must outlive every view reading them.
 */
#include "src/decode/protobuf.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/otlp/internal.h"
#include "src/otlp/walk.h"

namespace velun {

namespace pb = google::protobuf;

namespace protobuf_form {
namespace {

// Bytes fields are Base64 only for AnyValue.bytes_value and Hex everywhere else. Floating fields
// are RealOrText only inside ValueAtQuantile. Every 64-bit integer type except sfixed64 is
// Decimal. The default branch covers int32, sint32, sfixed32, sfixed64 and enums.
Form form_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_STRING:
      return Form::Text;
    case pb::FieldDescriptor::TYPE_BYTES:
      return field.full_name() == "opentelemetry.proto.common.v1.AnyValue.bytes_value" ? Form::Base64 : Form::Hex;
    case pb::FieldDescriptor::TYPE_BOOL:
      return Form::Boolean;
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32:
      return Form::Unsigned;
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_FIXED64:
      return Form::Decimal;
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FLOAT:
      return field.containing_type()->full_name() == "opentelemetry.proto.metrics.v1.SummaryDataPoint.ValueAtQuantile"
                 ? Form::RealOrText
                 : Form::Real;
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP:
      return Form::Message;
    default:  // the signed integers and enums
      return Form::Integer;
  }
}

// The oneof case of a generated message, which reflection reads only through
// a field lookup.
template <class Message>
uint32_t oneof_case(const pb::Message& message) {
  // Generated oneof case enums take the number of the set field, or zero when none is set, so
  // is_member can compare this value with a field number.
  return static_cast<uint32_t>(static_cast<const Message&>(message).value_case());
}

// Metric names its oneof data rather than value, so it needs its own getter.
template <>
uint32_t oneof_case<opentelemetry::proto::metrics::v1::Metric>(const pb::Message& message) {
  return static_cast<uint32_t>(static_cast<const opentelemetry::proto::metrics::v1::Metric&>(message).data_case());
}

using OneofCase = uint32_t (*)(const pb::Message&);

// The OTLP types that have a oneof, each exactly one; others read it through
// reflection.
OneofCase oneof_case_of(const pb::Descriptor& type) {
  namespace common = opentelemetry::proto::common::v1;
  namespace metrics = opentelemetry::proto::metrics::v1;
  // Types are matched by descriptor address, since each generated type has a single descriptor.
  if (&type == common::AnyValue::descriptor()) return oneof_case<common::AnyValue>;
  if (&type == metrics::Metric::descriptor()) return oneof_case<metrics::Metric>;
  if (&type == metrics::NumberDataPoint::descriptor()) return oneof_case<metrics::NumberDataPoint>;
  if (&type == metrics::Exemplar::descriptor()) return oneof_case<metrics::Exemplar>;
  return nullptr;
}

// The plans of every message type the three export requests hold, linked to
// one another.
class Plans {
 public:
  Plans() {
    using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
    using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
    using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
    // Each add recurses through message-typed fields, so these three calls plan every nested type
    // too.
    add(*ExportTraceServiceRequest::descriptor());
    add(*ExportLogsServiceRequest::descriptor());
    add(*ExportMetricsServiceRequest::descriptor());
  }

  const MessagePlan& of(const pb::Descriptor& type) const { return *plans_.at(&type); }

 private:
  // The plan is stored before its fields are read, so a type that contains itself, such as
  // AnyValue through its array and list values, finds its own entry instead of recursing forever.
  // The unique_ptr keeps the returned pointer stable while the map grows.
  MessagePlan* add(const pb::Descriptor& type) {
    if (auto it = plans_.find(&type); it != plans_.end()) return it->second.get();
    MessagePlan* plan = plans_.emplace(&type, std::make_unique<MessagePlan>()).first->second.get();
    plan->reflection = pb::MessageFactory::generated_factory()->GetPrototype(&type)->GetReflection();
    plan->oneof_case = oneof_case_of(type);
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor* field = type.field(i);
      const MessagePlan* message = field->message_type() != nullptr ? add(*field->message_type()) : nullptr;
      // The empty last member is json_key. The next two lines fill it with the JSON-written name
      // and a colon.
      plan->fields.push_back({field->json_name(), field, field->real_containing_oneof(), message, form_of(*field),
                              field->has_optional_keyword(), field->type(), field->is_repeated(),
                              field->is_packable(),
                              field->real_containing_oneof() ? field->real_containing_oneof()->index() : -1, ""});
      write_json_string(plan->fields.back().json_key, field->json_name());
      plan->fields.back().json_key.push_back(':');
    }
    // The sort must come before by_number is filled, because sorting moves the FieldPlans that
    // by_number points to.
    std::ranges::sort(plan->fields, {}, &FieldPlan::key);
    for (const FieldPlan& field : plan->fields) {
      const auto number = static_cast<size_t>(field.field->number());
      // by_number grows to the largest field number plus one, and numbers no field uses stay null.
      // For example, fields 1, 2 and 5 give a size of 6 with three null slots.
      if (number >= plan->by_number.size()) plan->by_number.resize(number + 1);
      plan->by_number[number] = &field;
    }
    return plan;
  }

  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

}  // namespace

const MessagePlan& plan_of(const pb::Descriptor& type) {
  // The function-local static is built on the first call and shared by all later calls. If a type
  // has no plan, at throws std::out_of_range.
  static const Plans plans;
  return plans.of(type);
}

// For example, the first call on an empty arena inserts a 64 KiB block, while a request for 100
// KiB gets a block of exactly 100 KiB. Bytes left in the previous block are skipped for good.
char* TextArena::allocate(size_t size) {
  // Never null, even for no bytes: callers memcpy into what it gives.
  if (next_ == nullptr || size > left_) {
    // The next block kept from earlier use if it is large enough, else a new one.
    if (in_use_ == blocks_.size() || blocks_[in_use_].size < size) {
      constexpr size_t kBlock = 64 << 10;
      const size_t block = std::max(size, kBlock);
      // The new block is inserted at in_use_, so blocks kept by reuse that lie further on stay
      // available for later calls.
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(in_use_),
                     Block{std::make_unique_for_overwrite<char[]>(block), block});
    }
    next_ = blocks_[in_use_].bytes.get();
    left_ = blocks_[in_use_].size;
    ++in_use_;
  }
  char* out = next_;
  next_ += size;
  left_ -= size;
  return out;
}

// Keeps the leading blocks whose sizes sum to at most kept_bytes. For example, blocks of 64K, 64K
// and 200K with kept_bytes of 128K keep the first two. Texts handed out before this call are
// overwritten by later allocations.
void TextArena::reuse(size_t kept_bytes) {
  size_t kept = 0;
  size_t total = 0;
  while (kept < blocks_.size() && total + blocks_[kept].size <= kept_bytes) total += blocks_[kept++].size;
  blocks_.resize(kept);
  in_use_ = 0;
  next_ = nullptr;
  left_ = 0;
}

// out must have room for twice as many bytes as the input. Digits are lowercase with the high
// nibble first, so byte 0xAB becomes "ab".
void write_hex(char* out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0xF];
  }
}

std::string_view TextArena::hex(std::string_view bytes) {
  char* out = allocate(2 * bytes.size());
  write_hex(out, bytes);
  return {out, 2 * bytes.size()};
}

std::string_view TextArena::base64(std::string_view bytes) {
  // The encoded text is built in a temporary string and copied, so the returned view points into
  // the arena and not into that string.
  const std::string text = base::base64_encode(bytes);
  char* out = allocate(text.size());
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

namespace {

constexpr size_t kLongestDecimal = 20;  // 18446744073709551615, -9223372036854775808

template <class Integer>
std::string_view decimal_text(TextArena& arena, Integer value) {
  // Every call reserves 20 bytes whatever the value's length, and the unused tail stays in the
  // arena. to_chars cannot run out of room here, since no 64-bit value needs more.
  char* out = arena.allocate(kLongestDecimal);
  const std::to_chars_result end = std::to_chars(out, out + kLongestDecimal, value);
  return {out, static_cast<size_t>(end.ptr - out)};
}

}  // namespace

std::string_view TextArena::decimal(int64_t value) { return decimal_text(*this, value); }
std::string_view TextArena::decimal(uint64_t value) { return decimal_text(*this, value); }

}  // namespace protobuf_form

using protobuf_form::FieldPlan;
using protobuf_form::Form;

bool ProtobufView::is_member(const FieldPlan& field) const {
  // A field outside any oneof is always a member, even when it holds its default value.
  if (field.oneof == nullptr) return true;
  if (plan_->oneof_case == nullptr) return plan_->reflection->HasField(*message_, field.field);
  return plan_->oneof_case(*message_) == static_cast<uint32_t>(field.field->number());
}

ProtobufView ProtobufView::member(const FieldPlan& field) const {
  // Repeated fields and scalars keep the parent message and name the field; index -1 marks a
  // singular field.
  if (field.field->is_repeated()) return ProtobufView(Node::Array, message_, &field, plan_, -1, texts_);
  if (field.form != Form::Message) return ProtobufView(Node::Scalar, message_, &field, plan_, -1, texts_);
  // An unset message field reads as null, not as an empty object.
  if (!plan_->reflection->HasField(*message_, field.field)) {
    return ProtobufView(Node::Null, nullptr, nullptr, nullptr, -1, texts_);
  }
  return message_view(plan_->reflection->GetMessage(*message_, field.field), field);
}

std::optional<ProtobufView> ProtobufView::find(std::string_view key) const {
  // This is a linear scan over the field list. A oneof field whose case is not set gives none,
  // just as an unknown key does.
  for (const FieldPlan& field : plan_->fields) {
    if (field.key == key) return is_member(field) ? std::optional(member(field)) : std::nullopt;
  }
  return std::nullopt;
}

ProtobufView::Elements ProtobufView::elements() const {
  return Elements(message_, field_, plan_, texts_, plan_->reflection->FieldSize(*message_, field_->field));
}

ProtobufView ProtobufView::Elements::at(int index) const {
  // Each message element gets the element type's plan, while a scalar element stays on the parent
  // message with its index.
  if (field_->form == Form::Message) {
    const pb::Message& element = plan_->reflection->GetRepeatedMessage(*message_, field_->field, index);
    return ProtobufView(Node::Message, &element, nullptr, field_->message, -1, texts_);
  }
  return ProtobufView(Node::Scalar, message_, field_, plan_, index, texts_);
}

int64_t ProtobufView::signed_value() const {
  const pb::Reflection& r = *plan_->reflection;
  const pb::FieldDescriptor* f = field_->field;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      // An enum is read as its number, not its name.
      return index_ < 0 ? r.GetInt32(*message_, f) : r.GetRepeatedInt32(*message_, f, index_);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return index_ < 0 ? r.GetEnumValue(*message_, f) : r.GetRepeatedEnumValue(*message_, f, index_);
    // This branch covers the 64-bit signed types.
    default:
      return index_ < 0 ? r.GetInt64(*message_, f) : r.GetRepeatedInt64(*message_, f, index_);
  }
}

uint64_t ProtobufView::unsigned_value() const {
  const pb::Reflection& r = *plan_->reflection;
  const pb::FieldDescriptor* f = field_->field;
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32) {
    return index_ < 0 ? r.GetUInt32(*message_, f) : r.GetRepeatedUInt32(*message_, f, index_);
  }
  return index_ < 0 ? r.GetUInt64(*message_, f) : r.GetRepeatedUInt64(*message_, f, index_);
}

double ProtobufView::real_value() const {
  const pb::Reflection& r = *plan_->reflection;
  const pb::FieldDescriptor* f = field_->field;
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
    return index_ < 0 ? r.GetFloat(*message_, f) : r.GetRepeatedFloat(*message_, f, index_);
  }
  return index_ < 0 ? r.GetDouble(*message_, f) : r.GetRepeatedDouble(*message_, f, index_);
}

std::string_view ProtobufView::bytes_value() const {
  // The reflection call may return a reference to scratch instead of the stored string. Scratch is
  // destroyed on return, so such a value is copied into the arena first.
  std::string scratch;
  const std::string& value = index_ < 0 ? plan_->reflection->GetStringReference(*message_, field_->field, &scratch)
                                        : plan_->reflection->GetRepeatedStringReference(*message_, field_->field,
                                                                                        index_, &scratch);
  if (&value != &scratch) return value;
  // Only a string the message does not store as one (never in OTLP) is copied.
  char* out = texts_->allocate(value.size());
  std::memcpy(out, value.data(), value.size());
  return {out, value.size()};
}

JsonKind ProtobufView::kind() const {
  switch (node_) {
    case Node::Null: return JsonKind::Null;
    case Node::Message: return JsonKind::Object;
    case Node::Array: return JsonKind::Array;
    case Node::Scalar: break;
  }
  // A proto3 optional scalar that is unset reads as null rather than its default.
  if (field_->proto3_optional && !plan_->reflection->HasField(*message_, field_->field)) return JsonKind::Null;
  return protobuf_form::scalar_kind(
      field_->form, [&] { return signed_value(); }, [&] { return real_value(); });
}

bool ProtobufView::boolean() const {
  return index_ < 0 ? plan_->reflection->GetBool(*message_, field_->field)
                    : plan_->reflection->GetRepeatedBool(*message_, field_->field, index_);
}

uint64_t ProtobufView::unsigned_number() const {
  // Integer-form fields are reinterpreted as unsigned, so -1 reads as 18446744073709551615.
  return field_->form == Form::Integer ? static_cast<uint64_t>(signed_value()) : unsigned_value();
}

int64_t ProtobufView::signed_number() const { return signed_value(); }

double ProtobufView::double_number() const { return real_value(); }

std::string_view ProtobufView::string() const {
  return protobuf_form::scalar_text(
      *field_, *texts_, [&] { return bytes_value(); }, [&] { return signed_value(); },
      [&] { return unsigned_value(); }, [&] { return real_value(); });
}

base::Result<RoutedBatches> parse_otlp_routed_protobuf(const pb::Message& request, std::string_view default_tenant,
                                                       int64_t ingest_time, std::optional<std::string_view> session_key,
                                                       const std::optional<AgentId>& agent) {
  // The arena lives until this function returns, which covers the whole walk that reads its texts.
  protobuf_form::TextArena texts;
  ColumnsOut out;
  // VELUN_TRY returns the walk's error, and then nothing is finished.
  VELUN_TRY(walk::push_rows(out, ProtobufView(request, texts), default_tenant, ingest_time, session_key, agent));
  return std::move(out).finish();
}

namespace {

Json json_of(const ProtobufView& value) {
  switch (value.kind()) {
    case JsonKind::Null: return Json(nullptr);
    case JsonKind::Boolean: return Json(value.boolean());
    case JsonKind::Unsigned: return Json(value.unsigned_number());
    case JsonKind::Signed: return Json(value.signed_number());
    case JsonKind::Double: return Json(value.double_number());
    // The text is copied into the Json, so the result does not refer to the arena that dies when
    // otlp_json_of_protobuf returns.
    case JsonKind::String: return Json(std::string(value.string()));
    case JsonKind::Array: {
      const ProtobufView::Elements elements = value.elements();
      Json::array_t out;
      out.reserve(elements.size());
      for (ProtobufView element : elements) out.push_back(json_of(element));
      return Json(std::move(out));
    }
    case JsonKind::Object: {
      Json::object_t out;
      value.for_each_member([&](std::string_view key, const ProtobufView& member) {
        out.emplace(std::string(key), json_of(member));
      });
      return Json(std::move(out));
    }
  }
  // This is reached only if kind returns a value outside the enumerators handled above.
  return Json(nullptr);
}

}  // namespace

Json otlp_json_of_protobuf(const pb::Message& request) {
  protobuf_form::TextArena texts;
  return json_of(ProtobufView(request, texts));
}

}  // namespace velun
