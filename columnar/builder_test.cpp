/*
 * Tests for the builders in columnar/builder.h. Each test appends rows through a typed or generic
 * builder, finishes it, and checks the resulting array against its rendered text, its null count,
 * its offsets and its own validate(). Several tests build the same data two ways, in bulk runs and
 * one value at a time, and require equal renderings. Others check that finish() keeps the caller's
 * exact type and reports malformed input as an error.
 */
#include "columnar/builder.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "columnar/testing.h"

namespace columnar {
namespace {

using base::testing::FailsWithMessage;
using columnar::testing::must;
using columnar::testing::render;

// Field metadata that holds the id as a decimal string under one key.
KeyValueMetadata field_id(int id) { return {{"PARQUET:field_id", std::to_string(id)}}; }

// A string-to-string map whose entries struct is named "key_value". Its key field is non-nullable
// with id 11 and its value field is nullable with id 12. The tests below check that these names
// and ids survive finish().
DataTypePtr iceberg_string_map() {
  return map(field("key_value", struct_({field("key", utf8(), false, field_id(11)), field("value", utf8(), true, field_id(12))}),
                   false));
}

// For leading_valid = 9, the bits are nine 1s, then 0, 1, 000, 11, so length is 16 and null_count
// is 4. The first null comes after leading valid rows that had no bitmap yet, so those bits must
// be filled in as 1s when it is materialised.
TEST(ValidityBuilderTest, NullsAfterValidRunsLandOnTheRightBits) {
  // Nulls first appear at positions that cross byte boundaries.
  for (int64_t leading_valid : {0, 1, 7, 8, 9, 13, 64}) {
    ValidityBuilder v;
    v.append_valid(leading_valid);
    v.append_null();
    v.append_valid();
    v.append_nulls(3);
    v.append_valid(2);
    const int64_t length = leading_valid + 7;
    ASSERT_EQ(v.length(), length);
    ASSERT_EQ(v.null_count(), 4);
    BufferPtr bitmap = v.finish();
    ASSERT_NE(bitmap, nullptr);
    // The bitmap may be padded, so only a lower bound on its size holds.
    ASSERT_GE(bitmap->size(), bits::bytes_for(length));
    std::string pattern;
    for (int64_t i = 0; i < length; ++i) pattern += bits::get(bitmap->data(), i) ? '1' : '0';
    EXPECT_EQ(pattern, std::string(static_cast<size_t>(leading_valid), '1') + "0100011") << leading_valid;
    EXPECT_EQ(v.length(), 0) << "finish resets";
  }
}

// No null is ever appended, so no bitmap exists and finish() returns null.
TEST(ValidityBuilderTest, NoNullsNoBitmap) {
  ValidityBuilder v;
  v.append_valid(100);
  EXPECT_EQ(v.finish(), nullptr);
}

TEST(BuilderTest, PrimitiveBuildersKeepValuesAndNulls) {
  Int64Builder ints;
  ints.append(int64_t{-5});
  ints.append_null();
  ints.append_optional(7);
  ints.append_optional(std::nullopt);
  const int64_t more[] = {1, 2};
  ints.append_values(more, 2);
  ArrayPtr a = must(ints.finish());
  EXPECT_EQ(render(*a), "[-5,null,7,null,1,2]");
  EXPECT_EQ(a->null_count(), 2);
  // raw_values is the contiguous buffer, and index 4 is the first value from append_values.
  EXPECT_EQ(static_cast<const Int64Array&>(*a).raw_values()[4], 1);
  EXPECT_EQ(must(ints.finish())->length(), 0) << "finish resets the builder";

  BooleanBuilder bools;
  // Rows where i % 3 == 0 are null, and the rest hold i % 2 == 0. Ten rows cross the byte boundary
  // of the packed values buffer.
  for (int i = 0; i < 10; ++i) i % 3 == 0 ? bools.append_null() : bools.append(i % 2 == 0);
  EXPECT_EQ(render(*must(bools.finish())), "[null,false,true,null,true,false,null,false,true,null]");

  DoubleBuilder doubles;
  doubles.append(1.5);
  doubles.append_nulls(2);
  EXPECT_EQ(render(*must(doubles.finish())), "[1.5,null,null]");

  StringBuilder strings;
  // A multi-byte UTF-8 value. The empty string that follows is valid with length 0, unlike the
  // null row after it.
  strings.append("héllo");
  strings.append("");
  strings.append_null();
  strings.append_optional("x");
  ArrayPtr s = must(strings.finish());
  EXPECT_EQ(render(*s), R"(["héllo","",null,"x"])");
  const auto& sa = static_cast<const StringArray&>(*s);
  EXPECT_EQ(sa.value(0), "héllo");
  EXPECT_EQ(sa.value_length(1), 0);
  EXPECT_TRUE(sa.is_valid(1));
  EXPECT_TRUE(sa.is_null(2));

  LargeBinaryBuilder bytes;
  // The explicit size keeps the embedded zero byte, and binary values render as hex.
  bytes.append(std::string_view("\x00\xff", 2));
  EXPECT_EQ(render(*must(bytes.finish())), R"(["00ff"])");
}

// Timestamp has no parameterless constructor, so the type is passed in, and its unit and timezone
// must reach the array.
TEST(BuilderTest, TimestampBuilderKeepsTheGivenType) {
  auto type = timestamp(TimeUnit::Nano, "+00:00");
  TimestampBuilder b(type);
  b.append(int64_t{0});
  ArrayPtr a = must(b.finish());
  EXPECT_TRUE(type_equals(*a->type(), *type));
  EXPECT_EQ(a->type()->to_string(), "timestamp[ns, tz=+00:00]");
}

// The failing append adds no row, so the array has only the good value and the null.
TEST(BuilderTest, FixedSizeBinaryRefusesOtherWidths) {
  FixedSizeBinaryBuilder b(fixed_size_binary(4));
  EXPECT_TRUE(b.append("abcd").has_value());
  EXPECT_THAT(b.append("abc"), FailsWithMessage("Invalid: a fixed_size_binary[4] value cannot hold 3 bytes"));
  b.append_null();
  EXPECT_EQ(render(*must(b.finish())), R"(["61626364",null])");
}

// The rows are {a:1,b:2}, null, {} and {c:null}. The null and empty rows add no entries, so row 2
// starts at offset 2 with length 0. The null item is allowed because the value field is nullable.
TEST(MapBuilderTest, BuildsExactlyTheCallersMapType) {
  DataTypePtr type = iceberg_string_map();
  MapBuilder b(type);
  auto* keys = static_cast<StringBuilder*>(b.key_builder());
  auto* items = static_cast<StringBuilder*>(b.item_builder());
  b.append();
  keys->append("a");
  items->append("1");
  keys->append("b");
  items->append("2");
  b.append_null();
  b.append();  // empty map
  b.append();
  keys->append("c");
  items->append_null();
  ArrayPtr a = must(b.finish());

  EXPECT_TRUE(type_equals(*a->type(), *type)) << a->type()->to_string();
  const auto& m = static_cast<const MapArray&>(*a);
  EXPECT_TRUE(type_equals(*m.values()->type(), *type->field(0)->type())) << "entries keep names and field ids";
  EXPECT_EQ(m.keys()->type()->id(), TypeId::Utf8);
  EXPECT_EQ(render(m), R"([{"a":"1","b":"2"},null,{},{"c":null}])");
  EXPECT_EQ(m.null_count(), 1);
  EXPECT_EQ(m.value_offset(2), 2);
  EXPECT_EQ(m.value_length(2), 0);
  EXPECT_TRUE(m.is_valid(2)) << "an empty map is not null";
  EXPECT_EQ(m.value_length(3), 1);
  EXPECT_EQ(m.keys()->length(), 3);
  EXPECT_TRUE(m.validate().has_value());
}

// For n from 0 to 39, each step adds n % 3 rows of two entries and then a null row. The counts are
// 0,1,2 repeated, summing to 39 valid rows, plus 40 nulls, giving 79.
TEST(MapBuilderTest, RunsOfRowsMatchRowsAppendedOneByOne) {
  // Many runs, so the buffers grow many times between them.
  MapBuilder runs(iceberg_string_map());
  MapBuilder single(iceberg_string_map());
  auto* run_keys = static_cast<StringBuilder*>(runs.key_builder());
  auto* run_items = static_cast<StringBuilder*>(runs.item_builder());
  auto* keys = static_cast<StringBuilder*>(single.key_builder());
  auto* items = static_cast<StringBuilder*>(single.item_builder());
  const std::string_view run_of_keys[] = {"k", "key-two"};
  for (int64_t n = 0; n < 40; ++n) {
    const std::string value = std::to_string(n);
    // The views point into value, which dies each iteration. append copies the bytes into the
    // builder's data buffer, so they need not outlive it.
    const std::string_view run_of_items[] = {value, ""};
    runs.append_rows(n % 3, 2);
    // The keys and items each cover the whole run n % 3 times, in the same entry order as the
    // single builder.
    run_keys->append_repeated(run_of_keys, n % 3);
    run_items->append_repeated(run_of_items, n % 3);
    runs.append_null();
    for (int64_t i = 0; i < n % 3; ++i) {
      single.append();
      for (size_t e = 0; e < 2; ++e) {
        keys->append(run_of_keys[e]);
        items->append(run_of_items[e]);
      }
    }
    single.append_null();
  }
  ArrayPtr built_in_runs = must(runs.finish());
  ArrayPtr built_singly = must(single.finish());
  EXPECT_EQ(built_in_runs->length(), 79);
  EXPECT_EQ(render(*built_in_runs), render(*built_singly));
  EXPECT_TRUE(built_in_runs->validate().has_value());
}

// Run sizes 0 to 3 give 6 values per copy. Summing n = 0..9 gives 45 copies, so 270 values, plus
// one null per run and n, which is 40.
TEST(StringBuilderTest, RepeatedRunsMatchValuesAppendedOneByOne) {
  // Runs of up to nine copies, so that the copies of a run's bytes come in
  // doubling pieces and a last partial one, after nulls and other runs.
  StringBuilder runs;
  StringBuilder single;
  const std::vector<std::vector<std::string_view>> run_values = {
      {}, {"x"}, {"", "key-two"}, {"a longer value than a word", "", "b"}};
  for (int64_t n = 0; n < 10; ++n) {
    for (const std::vector<std::string_view>& run : run_values) {
      runs.append_repeated(run, n);
      runs.append_null();
      for (int64_t i = 0; i < n; ++i) {
        for (std::string_view value : run) single.append(value);
      }
      single.append_null();
    }
  }
  ArrayPtr built_in_runs = must(runs.finish());
  ArrayPtr built_singly = must(single.finish());
  EXPECT_EQ(built_in_runs->length(), 40 + 45 * 6);
  EXPECT_EQ(render(*built_in_runs), render(*built_singly));
  EXPECT_TRUE(built_in_runs->validate().has_value());
}

// finish() checks the map as a whole: key and item counts must match, keys must not be null, the
// entries must be a key and item struct, and each child builder must build its field's type.
TEST(MapBuilderTest, Failures) {
  {
    MapBuilder b(iceberg_string_map());
    b.append();
    static_cast<StringBuilder*>(b.key_builder())->append("a");
    EXPECT_THAT(b.finish(), FailsWithMessage("Invalid: map has 1 keys but 0 items"));
  }
  {
    MapBuilder b(iceberg_string_map());
    b.append();
    b.key_builder()->append_null();
    b.item_builder()->append_null();
    EXPECT_THAT(b.finish(),
                FailsWithMessage("Invalid: map<string, string ('key_value')> keys must not be null, 1 are"));
  }
  {
    MapBuilder b(map(field("entries", utf8(), false)));
    b.append_null();
    EXPECT_THAT(b.finish(), FailsWithMessage("Invalid: map type map<entries: string not null> has no key and item fields"));
  }
  {
    // The item builder builds int64, but map(utf8(), utf8()) names its item field "value" and
    // wants a string.
    MapBuilder b(map(utf8(), utf8()), std::make_unique<StringBuilder>(), std::make_unique<Int64Builder>());
    EXPECT_THAT(b.finish(), FailsWithMessage("Invalid: the builder of map<string, string> field \"value\" builds "
                                             "int64, not string"));
  }
}

// One valid row and then three null rows. The non-nullable id child gets default zeros, and the
// nullable name child gets nulls.
TEST(StructBuilderTest, NullRowsFillTheChildren) {
  DataTypePtr type = struct_({field("id", int64(), false), field("name", utf8())});
  StructBuilder b(type);
  auto* ids = static_cast<Int64Builder*>(b.field_builder(0));
  auto* names = static_cast<StringBuilder*>(b.field_builder(1));
  b.append();
  ids->append(int64_t{1});
  names->append("x");
  b.append_null();
  b.append_nulls(2);
  ArrayPtr a = must(b.finish());
  const auto& s = static_cast<const StructArray&>(*a);
  EXPECT_EQ(s.length(), 4);
  EXPECT_EQ(s.null_count(), 3);
  EXPECT_EQ(s.field(0)->null_count(), 0) << "a non-nullable child gets default values";
  EXPECT_EQ(s.field(1)->null_count(), 3);
  EXPECT_EQ(render(s), R"([{"id":1,"name":"x"},null,null,null])");
  // field_by_name returns the same child pointer as field(i), or null for an unknown name.
  EXPECT_EQ(s.field_by_name("name"), s.field(1));
  EXPECT_EQ(s.field_by_name("missing"), nullptr);
}

// A valid struct row with no child value leaves field "a" shorter than the struct, so finish()
// fails.
TEST(StructBuilderTest, ChildLengthMismatchFails) {
  StructBuilder b(struct_({field("a", int64())}));
  b.append();
  EXPECT_THAT(b.finish(), FailsWithMessage("Invalid: struct field \"a\" has 0 values for 1 rows"));
}

// Values attach to the most recent row. The null row and the empty row add none, so row 3 starts
// at offset 2.
TEST(ListBuilderTest, RowsHoldTheValuesAppendedAfterThem) {
  ListBuilder b(list(field("element", int32())));
  auto* values = static_cast<Int32Builder*>(b.value_builder());
  b.append();
  values->append(1);
  values->append_null();
  b.append_null();
  b.append();
  b.append();
  values->append(3);
  ArrayPtr a = must(b.finish());
  EXPECT_EQ(render(*a), "[[1,null],null,[],[3]]");
  EXPECT_EQ(static_cast<const ListArray&>(*a).value_offset(3), 2);
}

// Every type gets a builder whose arrays carry exactly that type.
TEST(MakeBuilderTest, EveryType) {
  const DataTypePtr types[] = {
      null(), boolean(), int32(), int64(), float32(), float64(), utf8(), large_utf8(), binary(), large_binary(),
      fixed_size_binary(3), date32(), time64(TimeUnit::Micro), timestamp(TimeUnit::Nano, "+00:00"),
      decimal128(10, 2), struct_({field("a", int64(), false), field("m", iceberg_string_map())}),
      list(field("element", utf8(), false)), iceberg_string_map(),
  };
  // Each builder gets 1 null, 1 empty, 2 nulls and 2 empties, which is 6 rows with 3 of them null.
  // Every row of the null type counts as null.
  for (const DataTypePtr& type : types) {
    auto builder = must(make_builder(type));
    builder->append_null();
    builder->append_empty_value();
    builder->append_nulls(2);
    builder->append_empty_values(2);
    ArrayPtr a = must(builder->finish());
    EXPECT_TRUE(type_equals(*a->type(), *type)) << type->to_string() << " vs " << a->type()->to_string();
    EXPECT_EQ(a->length(), 6) << type->to_string();
    EXPECT_EQ(a->null_count(), type->id() == TypeId::Null ? 6 : 3) << type->to_string();
    EXPECT_TRUE(a->validate().has_value()) << type->to_string();
  }
  // make_builder itself rejects a map whose entries are not a struct, before any row is appended.
  EXPECT_THAT(make_builder(map(field("entries", int64(), false))),
              FailsWithMessage("Invalid: map type map<entries: int64 not null> has no key and item fields"));
}

// A struct's empty value recurses: 0 for int64, "" for the string, and an empty list and map
// rather than nulls.
TEST(MakeBuilderTest, EmptyValuesAreDefaults) {
  auto type = struct_({field("i", int64()), field("s", utf8()), field("l", list(int32())), field("m", map(utf8(), utf8()))});
  auto builder = must(make_builder(type));
  builder->append_empty_value();
  EXPECT_EQ(render(*must(builder->finish())), R"([{"i":0,"s":"","l":[],"m":{}}])");
}

}  // namespace
}  // namespace columnar
