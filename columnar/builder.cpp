#include "columnar/builder.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "columnar/internal.h"

namespace columnar {

namespace {

// Room for `n` more elements. Appends of runs call this once per run, so the
// growth has to stay geometric: vector::reserve of the exact size would
// reallocate for every run.
template <class T>
void reserve_more(std::vector<T>& values, size_t n) {
  if (values.capacity() - values.size() < n) values.reserve(std::max(values.size() + n, 2 * values.capacity()));
}

}  // namespace

void ValidityBuilder::append_valid(int64_t n) {
  if (null_count_ == 0) {
    length_ += n;
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    push(true);
    ++length_;
  }
}

void ValidityBuilder::append_nulls(int64_t n) {
  if (n <= 0) return;
  materialize();
  for (int64_t i = 0; i < n; ++i) {
    push(false);
    ++length_;
  }
  null_count_ += n;
}

void ValidityBuilder::materialize() {
  if (null_count_ > 0) return;
  bits_.assign(static_cast<size_t>(bits::bytes_for(length_)), 0xFF);
  // push() relies on the bits past the end being clear.
  if ((length_ & 7) != 0) bits_.back() = static_cast<uint8_t>((1u << (length_ & 7)) - 1);
}

BufferPtr ValidityBuilder::finish() {
  BufferPtr bitmap = null_count_ > 0 ? Buffer::from_vector(std::move(bits_)) : nullptr;
  bits_ = {};
  length_ = 0;
  null_count_ = 0;
  return bitmap;
}

void ArrayBuilder::append_nulls(int64_t n) {
  for (int64_t i = 0; i < n; ++i) append_null();
}

void ArrayBuilder::append_empty_values(int64_t n) {
  for (int64_t i = 0; i < n; ++i) append_empty_value();
}

base::Result<ArrayPtr> NullBuilder::finish() {
  int64_t length = validity_.length();
  validity_.finish();
  return std::make_shared<NullArray>(length);
}

void BooleanBuilder::append_null() {
  if ((validity_.length() & 7) == 0) values_.push_back(0);
  validity_.append_null();
}

void BooleanBuilder::reserve(int64_t additional) {
  values_.reserve(static_cast<size_t>(bits::bytes_for(validity_.length() + additional)));
  validity_.reserve(additional);
}

base::Result<ArrayPtr> BooleanBuilder::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  auto array = std::make_shared<BooleanArray>(length, Buffer::from_vector(std::move(values_)), validity, null_count);
  values_ = {};
  return array;
}

template <class CType, TypeId kId>
base::Result<ArrayPtr> NumericBuilder<CType, kId>::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  auto array = std::make_shared<ArrayType>(type_, length, Buffer::from_vector(std::move(values_)), validity, null_count);
  values_ = {};
  return array;
}

template class NumericBuilder<int32_t, TypeId::Int32>;
template class NumericBuilder<int64_t, TypeId::Int64>;
template class NumericBuilder<float, TypeId::Float32>;
template class NumericBuilder<double, TypeId::Float64>;
template class NumericBuilder<int32_t, TypeId::Date32>;
template class NumericBuilder<int64_t, TypeId::Time64>;
template class NumericBuilder<int64_t, TypeId::Timestamp>;

template <class OffsetT, TypeId kId>
BinaryLikeBuilder<OffsetT, kId>::BinaryLikeBuilder() : ArrayBuilder(parameterless_type(kId)), offsets_{0} {}

template <class OffsetT, TypeId kId>
void BinaryLikeBuilder<OffsetT, kId>::append_repeated(std::span<const std::string_view> run, int64_t n) {
  if (n <= 0) return;
  size_t run_bytes = 0;
  for (std::string_view value : run) run_bytes += value.size();
  data_.reserve(run_bytes * static_cast<size_t>(n));
  reserve_more(offsets_, run.size() * static_cast<size_t>(n));
  // The first copy value by value, the others as copies of its bytes.
  const size_t first = offsets_.size();
  for (std::string_view value : run) {
    data_.append(value.data(), value.size());
    offsets_.push_back(static_cast<OffsetT>(data_.size()));
  }
  data_.repeat_tail(run_bytes, static_cast<size_t>(n - 1));
  for (int64_t i = 1; i < n; ++i) {
    const auto shift = static_cast<OffsetT>(static_cast<size_t>(i) * run_bytes);
    for (size_t j = 0; j < run.size(); ++j) offsets_.push_back(offsets_[first + j] + shift);
  }
  validity_.append_valid(static_cast<int64_t>(run.size()) * n);
}

template <class OffsetT, TypeId kId>
void BinaryLikeBuilder<OffsetT, kId>::append_nulls(int64_t n) {
  offsets_.resize(offsets_.size() + static_cast<size_t>(n), static_cast<OffsetT>(data_.size()));
  validity_.append_nulls(n);
}

template <class OffsetT, TypeId kId>
base::Result<ArrayPtr> BinaryLikeBuilder<OffsetT, kId>::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  const size_t data_size = data_.size();
  auto offsets = Buffer::from_vector(std::move(offsets_));
  auto data = data_.finish();
  offsets_ = {0};
  if (data_size > static_cast<size_t>(std::numeric_limits<OffsetT>::max())) {
    return base::failf("Invalid: {} array of {} bytes exceeds the {} bytes its offsets can address",
                       type_->to_string(), data_size, std::numeric_limits<OffsetT>::max());
  }
  return std::make_shared<ArrayType>(length, offsets, data, validity, null_count);
}

template class BinaryLikeBuilder<int32_t, TypeId::Utf8>;
template class BinaryLikeBuilder<int64_t, TypeId::LargeUtf8>;
template class BinaryLikeBuilder<int32_t, TypeId::Binary>;
template class BinaryLikeBuilder<int64_t, TypeId::LargeBinary>;

FixedSizeBinaryBuilder::FixedSizeBinaryBuilder(DataTypePtr type)
    : ArrayBuilder(std::move(type)), byte_width_(type_->byte_width()) {}

base::Status FixedSizeBinaryBuilder::append(std::string_view value) {
  if (static_cast<int64_t>(value.size()) != byte_width_) {
    return base::failf("Invalid: a {} value cannot hold {} bytes", type_->to_string(), value.size());
  }
  values_.insert(values_.end(), value.begin(), value.end());
  validity_.append_valid();
  return {};
}

void FixedSizeBinaryBuilder::append_null() {
  values_.resize(values_.size() + static_cast<size_t>(byte_width_), 0);
  validity_.append_null();
}

void FixedSizeBinaryBuilder::append_nulls(int64_t n) {
  values_.resize(values_.size() + static_cast<size_t>(n * byte_width_), 0);
  validity_.append_nulls(n);
}

void FixedSizeBinaryBuilder::append_empty_value() {
  values_.resize(values_.size() + static_cast<size_t>(byte_width_), 0);
  validity_.append_valid();
}

void FixedSizeBinaryBuilder::reserve(int64_t additional) {
  values_.reserve(values_.size() + static_cast<size_t>(additional * byte_width_));
  validity_.reserve(additional);
}

base::Result<ArrayPtr> FixedSizeBinaryBuilder::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  auto array =
      std::make_shared<FixedSizeBinaryArray>(type_, length, Buffer::from_vector(std::move(values_)), validity, null_count);
  values_ = {};
  return array;
}

void Decimal128Builder::reserve(int64_t additional) {
  values_.reserve(values_.size() + static_cast<size_t>(additional));
  validity_.reserve(additional);
}

base::Result<ArrayPtr> Decimal128Builder::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  auto array =
      std::make_shared<Decimal128Array>(type_, length, Buffer::from_vector(std::move(values_)), validity, null_count);
  values_ = {};
  return array;
}

namespace {

// Fails when a child builder does not build its field's type.
base::Status check_child_type(const ArrayBuilder& child, const Field& field, const DataType& parent) {
  if (type_equals(*child.type(), *field.type())) return {};
  return base::failf("Invalid: the builder of {} field {} builds {}, not {}", parent.to_string(),
                     base::quote(field.name()), child.type()->to_string(), field.type()->to_string());
}

// A builder per field; the first failure is kept and NullBuilders stand in.
std::vector<std::unique_ptr<ArrayBuilder>> child_builders(const std::vector<FieldPtr>& fields,
                                                          std::optional<base::Error>& error) {
  std::vector<std::unique_ptr<ArrayBuilder>> children;
  for (const FieldPtr& f : fields) {
    auto child = make_builder(f->type());
    if (child) {
      children.push_back(std::move(*child));
    } else {
      if (!error) error = child.error();
      children.push_back(std::make_unique<NullBuilder>());
    }
  }
  return children;
}

base::Status check_offset_fits(int64_t child_length, const DataType& type) {
  if (child_length > std::numeric_limits<int32_t>::max()) {
    return base::failf("Invalid: {} array of more than {} values", type.to_string(),
                       std::numeric_limits<int32_t>::max());
  }
  return {};
}

}  // namespace

StructBuilder::StructBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  children_ = child_builders(type_->fields(), error_);
}

StructBuilder::StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children)
    : ArrayBuilder(std::move(type)), children_(std::move(children)) {}

void StructBuilder::append_null() {
  validity_.append_null();
  for (int i = 0; i < num_fields(); ++i) {
    if (type_->field(i)->nullable()) {
      children_[static_cast<size_t>(i)]->append_null();
    } else {
      children_[static_cast<size_t>(i)]->append_empty_value();
    }
  }
}

void StructBuilder::append_nulls(int64_t n) {
  validity_.append_nulls(n);
  for (int i = 0; i < num_fields(); ++i) {
    if (type_->field(i)->nullable()) {
      children_[static_cast<size_t>(i)]->append_nulls(n);
    } else {
      children_[static_cast<size_t>(i)]->append_empty_values(n);
    }
  }
}

void StructBuilder::append_empty_value() {
  validity_.append_valid();
  for (auto& child : children_) child->append_empty_value();
}

void StructBuilder::reserve(int64_t additional) {
  validity_.reserve(additional);
  for (auto& child : children_) child->reserve(additional);
}

base::Result<ArrayPtr> StructBuilder::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  if (error_) return base::fail(*error_);
  if (num_fields() != type_->num_fields()) {
    return base::failf("Invalid: {} built from {} child builders", type_->to_string(), num_fields());
  }
  std::vector<ArrayPtr> arrays;
  for (int i = 0; i < num_fields(); ++i) {
    const Field& f = *type_->field(i);
    VELUN_TRY(check_child_type(*children_[static_cast<size_t>(i)], f, *type_));
    ArrayPtr child = VELUN_TRY(children_[static_cast<size_t>(i)]->finish());
    if (child->length() != length) {
      return base::failf("Invalid: struct field {} has {} values for {} rows", base::quote(f.name()), child->length(),
                         length);
    }
    arrays.push_back(std::move(child));
  }
  return std::make_shared<StructArray>(type_, length, std::move(arrays), validity, null_count);
}

ListBuilder::ListBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  values_ = std::move(child_builders(type_->fields(), error_).at(0));
}

ListBuilder::ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder)
    : ArrayBuilder(std::move(type)), values_(std::move(value_builder)) {}

void ListBuilder::start_row() { offsets_.push_back(static_cast<int32_t>(values_->length())); }

void ListBuilder::reserve(int64_t additional) {
  offsets_.reserve(offsets_.size() + static_cast<size_t>(additional));
  validity_.reserve(additional);
}

base::Result<ArrayPtr> ListBuilder::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  int64_t value_count = values_->length();
  offsets_.push_back(static_cast<int32_t>(value_count));
  auto offsets = Buffer::from_vector(std::move(offsets_));
  offsets_ = {};
  if (error_) return base::fail(*error_);
  VELUN_TRY(check_offset_fits(value_count, *type_));
  VELUN_TRY(check_child_type(*values_, *type_->field(0), *type_));
  ArrayPtr values = VELUN_TRY(values_->finish());
  return std::make_shared<ListArray>(type_, length, offsets, std::move(values), validity, null_count);
}

MapBuilder::MapBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  if (const MapType* map_type = internal::map_with_key_and_item(*type_)) {
    auto children = child_builders(map_type->entries_field()->type()->fields(), error_);
    keys_ = std::move(children[0]);
    items_ = std::move(children[1]);
  } else {
    error_ = internal::map_without_key_and_item(*type_);
    keys_ = std::make_unique<NullBuilder>();
    items_ = std::make_unique<NullBuilder>();
  }
}

MapBuilder::MapBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> key_builder,
                       std::unique_ptr<ArrayBuilder> item_builder)
    : ArrayBuilder(std::move(type)), keys_(std::move(key_builder)), items_(std::move(item_builder)) {
  if (!internal::map_with_key_and_item(*type_)) error_ = internal::map_without_key_and_item(*type_);
}

void MapBuilder::start_row() { offsets_.push_back(static_cast<int32_t>(keys_->length())); }

void MapBuilder::append_rows(int64_t n, int64_t entries) {
  const int64_t start = keys_->length();
  reserve_more(offsets_, static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) offsets_.push_back(static_cast<int32_t>(start + i * entries));
  validity_.append_valid(n);
}

void MapBuilder::reserve(int64_t additional) {
  offsets_.reserve(offsets_.size() + static_cast<size_t>(additional));
  validity_.reserve(additional);
}

base::Result<ArrayPtr> MapBuilder::finish() {
  int64_t length = validity_.length();
  int64_t null_count = validity_.null_count();
  BufferPtr validity = validity_.finish();
  int64_t entry_count = keys_->length();
  offsets_.push_back(static_cast<int32_t>(entry_count));
  auto offsets = Buffer::from_vector(std::move(offsets_));
  offsets_ = {};
  if (error_) return base::fail(*error_);
  VELUN_TRY(check_offset_fits(entry_count, *type_));
  if (items_->length() != entry_count) {
    return base::failf("Invalid: map has {} keys but {} items", entry_count, items_->length());
  }
  const auto& map_type = static_cast<const MapType&>(*type_);
  const DataTypePtr& entries_type = map_type.entries_field()->type();
  VELUN_TRY(check_child_type(*keys_, *map_type.key_field(), *type_));
  VELUN_TRY(check_child_type(*items_, *map_type.item_field(), *type_));
  ArrayPtr keys = VELUN_TRY(keys_->finish());
  ArrayPtr items = VELUN_TRY(items_->finish());
  if (keys->null_count() > 0 && !map_type.key_field()->nullable()) {
    return base::failf("Invalid: {} keys must not be null, {} are", type_->to_string(), keys->null_count());
  }
  auto entries = std::make_shared<StructArray>(entries_type, entry_count, std::vector<ArrayPtr>{keys, items});
  return std::make_shared<MapArray>(type_, length, offsets, std::move(entries), validity, null_count);
}

base::Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataTypePtr& type) {
  if (!type) return base::fail("Invalid: no builder for a missing type");
  switch (type->id()) {
    case TypeId::Null: return std::make_unique<NullBuilder>();
    case TypeId::Boolean: return std::make_unique<BooleanBuilder>();
    case TypeId::Int32: return std::make_unique<Int32Builder>(type);
    case TypeId::Int64: return std::make_unique<Int64Builder>(type);
    case TypeId::Float32: return std::make_unique<FloatBuilder>(type);
    case TypeId::Float64: return std::make_unique<DoubleBuilder>(type);
    case TypeId::Date32: return std::make_unique<Date32Builder>(type);
    case TypeId::Time64: return std::make_unique<Time64Builder>(type);
    case TypeId::Timestamp: return std::make_unique<TimestampBuilder>(type);
    case TypeId::Utf8: return std::make_unique<StringBuilder>();
    case TypeId::LargeUtf8: return std::make_unique<LargeStringBuilder>();
    case TypeId::Binary: return std::make_unique<BinaryBuilder>();
    case TypeId::LargeBinary: return std::make_unique<LargeBinaryBuilder>();
    case TypeId::FixedSizeBinary: return std::make_unique<FixedSizeBinaryBuilder>(type);
    case TypeId::Decimal128: return std::make_unique<Decimal128Builder>(type);
    case TypeId::Struct: {
      std::vector<std::unique_ptr<ArrayBuilder>> children;
      for (const FieldPtr& f : type->fields()) children.push_back(VELUN_TRY(make_builder(f->type())));
      return std::make_unique<StructBuilder>(type, std::move(children));
    }
    case TypeId::List:
      return std::make_unique<ListBuilder>(type, VELUN_TRY(make_builder(type->field(0)->type())));
    case TypeId::Map: {
      const MapType* map_type = internal::map_with_key_and_item(*type);
      if (!map_type) return base::fail(internal::map_without_key_and_item(*type));
      auto keys = VELUN_TRY(make_builder(map_type->key_type()));
      auto items = VELUN_TRY(make_builder(map_type->item_type()));
      return std::make_unique<MapBuilder>(type, std::move(keys), std::move(items));
    }
  }
  return base::failf("Invalid: no builder for type {}", type->to_string());
}

}  // namespace columnar
