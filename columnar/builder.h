// Builders that append values row by row and finish into an immutable array.
//
// Typed builders are final, so appends through a typed pointer are not
// virtual calls. Values go straight into growing contiguous buffers; the
// validity bitmap is only materialised once a null is appended. `finish()`
// hands the buffers to the array without copying and resets the builder.
//
// Nested builders: a StructBuilder's `append()` marks a valid row, after which
// the caller appends one value to every child; `append_null()` fills the
// children itself. List and map builders: `append()` starts a new row, after
// which the caller appends that row's values (or keys and items).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "columnar/array.h"
#include "columnar/type.h"

namespace columnar {

// Validity bits, allocated only once the first null arrives.
class ValidityBuilder {
 public:
  void append_valid() {
    if (null_count_ > 0) push(true);
    ++length_;
  }
  void append_valid(int64_t n);
  void append_null() {
    materialize();
    push(false);
    ++length_;
    ++null_count_;
  }
  void append_nulls(int64_t n);
  void reserve(int64_t additional) {
    if (null_count_ > 0) bits_.reserve(static_cast<size_t>(bits::bytes_for(length_ + additional)));
  }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  // The bitmap, or null when nothing was null; resets.
  BufferPtr finish();

 private:
  void materialize();
  void push(bool valid) {
    if ((length_ & 7) == 0) bits_.push_back(0);
    if (valid) bits_.back() |= static_cast<uint8_t>(1u << (length_ & 7));
  }

  std::vector<uint8_t> bits_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
};

class ArrayBuilder {
 public:
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return validity_.length(); }
  int64_t null_count() const { return validity_.null_count(); }

  virtual void append_null() = 0;
  virtual void append_nulls(int64_t n);
  // A valid default value (0, false, "", an empty list or map, a struct of
  // defaults): what a nested null row puts in a child that cannot be null.
  virtual void append_empty_value() = 0;
  virtual void append_empty_values(int64_t n);
  // Room for `additional` more rows.
  virtual void reserve(int64_t additional) = 0;
  // The array of everything appended so far; the builder is empty afterwards.
  virtual base::Result<ArrayPtr> finish() = 0;

 protected:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}

  DataTypePtr type_;
  ValidityBuilder validity_;
};

class NullBuilder final : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(null()) {}
  void append_null() override { validity_.append_valid(); }
  void append_empty_value() override { validity_.append_valid(); }
  void reserve(int64_t) override {}
  base::Result<ArrayPtr> finish() override;
};

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(boolean()) {}
  void append(bool value) {
    if ((validity_.length() & 7) == 0) values_.push_back(0);
    if (value) values_.back() |= static_cast<uint8_t>(1u << (validity_.length() & 7));
    validity_.append_valid();
  }
  // A value, or a null for nullopt.
  void append_optional(std::optional<bool> value) {
    if (value) append(*value); else append_null();
  }
  void append_null() override;
  void append_empty_value() override { append(false); }
  void reserve(int64_t additional) override;
  base::Result<ArrayPtr> finish() override;

 private:
  std::vector<uint8_t> values_;
};

template <class CType, TypeId kId>
class NumericBuilder final : public ArrayBuilder {
 public:
  using ArrayType = NumericArray<CType, kId>;

  // REQUIRES: type has id kId (int32, int64, float, double, date32, time64, timestamp).
  explicit NumericBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  // For types without parameters.
  NumericBuilder()
    requires(kId != TypeId::Time64 && kId != TypeId::Timestamp)
      : ArrayBuilder(parameterless_type(kId)) {}

  void append(CType value) {
    values_.push_back(value);
    validity_.append_valid();
  }
  // A value, or a null for nullopt.
  void append_optional(std::optional<CType> value) {
    if (value) append(*value); else append_null();
  }
  // `n` copies of one valid value.
  void append_repeated(CType value, int64_t n) {
    values_.insert(values_.end(), static_cast<size_t>(n), value);
    validity_.append_valid(n);
  }
  // `n` valid values at once.
  void append_values(const CType* values, int64_t n) {
    values_.insert(values_.end(), values, values + n);
    validity_.append_valid(n);
  }
  void append_null() override {
    values_.push_back(CType{});
    validity_.append_null();
  }
  void append_nulls(int64_t n) override {
    values_.resize(values_.size() + static_cast<size_t>(n), CType{});
    validity_.append_nulls(n);
  }
  void append_empty_value() override { append(CType{}); }
  void reserve(int64_t additional) override {
    values_.reserve(values_.size() + static_cast<size_t>(additional));
    validity_.reserve(additional);
  }
  base::Result<ArrayPtr> finish() override;

 private:
  std::vector<CType> values_;
};

using Int32Builder = NumericBuilder<int32_t, TypeId::Int32>;
using Int64Builder = NumericBuilder<int64_t, TypeId::Int64>;
using FloatBuilder = NumericBuilder<float, TypeId::Float32>;
using DoubleBuilder = NumericBuilder<double, TypeId::Float64>;
using Date32Builder = NumericBuilder<int32_t, TypeId::Date32>;
using Time64Builder = NumericBuilder<int64_t, TypeId::Time64>;
using TimestampBuilder = NumericBuilder<int64_t, TypeId::Timestamp>;

// Strings and byte strings. With 32-bit offsets, more than 2^31-1 bytes in
// one array makes finish() fail.
template <class OffsetT, TypeId kId>
class BinaryLikeBuilder final : public ArrayBuilder {
 public:
  using ArrayType = BinaryLikeArray<OffsetT, kId>;

  BinaryLikeBuilder();

  void append(std::string_view value) {
    data_.append(value.data(), value.size());
    offsets_.push_back(static_cast<OffsetT>(data_.size()));
    validity_.append_valid();
  }
  // `n` copies of a run of valid values, one run after another.
  void append_repeated(std::span<const std::string_view> run, int64_t n);
  // A value, or a null for nullopt.
  void append_optional(std::optional<std::string_view> value) {
    if (value) append(*value); else append_null();
  }
  void append_null() override {
    offsets_.push_back(static_cast<OffsetT>(data_.size()));
    validity_.append_null();
  }
  void append_nulls(int64_t n) override;
  void append_empty_value() override { append(std::string_view()); }
  void reserve(int64_t additional) override {
    offsets_.reserve(offsets_.size() + static_cast<size_t>(additional));
    validity_.reserve(additional);
  }
  // Room for `additional` more bytes of value data.
  void reserve_data(int64_t additional) { data_.reserve(static_cast<size_t>(additional)); }
  int64_t value_data_length() const { return static_cast<int64_t>(data_.size()); }
  base::Result<ArrayPtr> finish() override;

 private:
  std::vector<OffsetT> offsets_;
  BufferBuilder data_;
};

using StringBuilder = BinaryLikeBuilder<int32_t, TypeId::Utf8>;
using LargeStringBuilder = BinaryLikeBuilder<int64_t, TypeId::LargeUtf8>;
using BinaryBuilder = BinaryLikeBuilder<int32_t, TypeId::Binary>;
using LargeBinaryBuilder = BinaryLikeBuilder<int64_t, TypeId::LargeBinary>;

class FixedSizeBinaryBuilder final : public ArrayBuilder {
 public:
  // REQUIRES: a fixed_size_binary type.
  explicit FixedSizeBinaryBuilder(DataTypePtr type);

  int32_t byte_width() const { return byte_width_; }
  // Fails unless `value` has byte_width() bytes.
  base::Status append(std::string_view value);
  void append_null() override;
  void append_nulls(int64_t n) override;
  void append_empty_value() override;
  void reserve(int64_t additional) override;
  base::Result<ArrayPtr> finish() override;

 private:
  int32_t byte_width_;
  std::vector<uint8_t> values_;
};

class Decimal128Builder final : public ArrayBuilder {
 public:
  // REQUIRES: a decimal128 type.
  explicit Decimal128Builder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}

  // The unscaled value.
  void append(__int128 value) {
    values_.push_back(value);
    validity_.append_valid();
  }
  void append_null() override {
    values_.push_back(0);
    validity_.append_null();
  }
  void append_empty_value() override { append(0); }
  void reserve(int64_t additional) override;
  base::Result<ArrayPtr> finish() override;

 private:
  std::vector<__int128> values_;
};

class StructBuilder final : public ArrayBuilder {
 public:
  // Child builders made with make_builder for each field.
  explicit StructBuilder(DataTypePtr type);
  // REQUIRES: one builder per field, of the field's type.
  StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children);

  int num_fields() const { return static_cast<int>(children_.size()); }
  ArrayBuilder* field_builder(int i) const { return children_[static_cast<size_t>(i)].get(); }
  // A valid row; append one value to every child.
  void append() { validity_.append_valid(); }
  // A null row; the children get default values.
  void append_null() override;
  void append_nulls(int64_t n) override;
  void append_empty_value() override;
  void reserve(int64_t additional) override;
  base::Result<ArrayPtr> finish() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
  std::optional<base::Error> error_;
};

class ListBuilder final : public ArrayBuilder {
 public:
  // Value builder made with make_builder for the list's value field.
  explicit ListBuilder(DataTypePtr type);
  ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder);

  ArrayBuilder* value_builder() const { return values_.get(); }
  // Starts a valid row; its values are those appended to value_builder() until the next row.
  void append() {
    start_row();
    validity_.append_valid();
  }
  void append_null() override {
    start_row();
    validity_.append_null();
  }
  void append_empty_value() override { append(); }
  void reserve(int64_t additional) override;
  base::Result<ArrayPtr> finish() override;

 private:
  // Records where the new row's values start.
  void start_row();

  std::vector<int32_t> offsets_;
  std::unique_ptr<ArrayBuilder> values_;
  std::optional<base::Error> error_;
};

// Builds arrays of exactly the caller's map type: its entries, key and item
// field names, nullability and metadata.
class MapBuilder final : public ArrayBuilder {
 public:
  // Key and item builders made with make_builder. A map type without a key
  // and an item field makes finish() fail.
  explicit MapBuilder(DataTypePtr type);
  MapBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> key_builder,
             std::unique_ptr<ArrayBuilder> item_builder);

  ArrayBuilder* key_builder() const { return keys_.get(); }
  ArrayBuilder* item_builder() const { return items_.get(); }
  // Starts a valid map row; its entries are the keys and items appended until
  // the next row (equally many of each). A row with no entries is an empty map.
  void append() {
    start_row();
    validity_.append_valid();
  }
  void append_null() override {
    start_row();
    validity_.append_null();
  }
  // `n` valid map rows of `entries` entries each, whose n * entries keys and
  // items the caller appends next.
  void append_rows(int64_t n, int64_t entries);
  void append_empty_value() override { append(); }
  void reserve(int64_t additional) override;
  base::Result<ArrayPtr> finish() override;

 private:
  void start_row();

  std::vector<int32_t> offsets_;
  std::unique_ptr<ArrayBuilder> keys_;
  std::unique_ptr<ArrayBuilder> items_;
  std::optional<base::Error> error_;
};

// A builder for any type (nested ones with builders for their children).
// Fails for a map whose entries are not a struct of a key and an item.
base::Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataTypePtr& type);

}  // namespace columnar
