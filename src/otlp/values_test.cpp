/*
 * Tests for the OTLP JSON value readers and the number writers. Each test holds a table of JSON
 * texts, parses every entry with j, runs one reader and compares its result with the expected
 * text. outcome folds success and failure into one "ok:" or "err:" string, so a single column
 * holds both results. The tables cover integer and double parsing, enum codes and names, ID and
 * attribute reading, AnyValue text, metric point values and member helpers. Double formatting is
 * checked against std::to_chars over fixed and pseudo-random values. The tests share only the
 * helpers, so their order does not matter.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;

// Parses the text as JSON once, so table entries can be written as raw JSON literals.
Json j(std::string_view text) { return Json::parse(text); }

// "ok:<value>" or "err:<whole chain>", so one table covers both outcomes.
template <class T, class Show>
std::string outcome(const base::Result<T>& r, Show show) {
  // An error shows its whole chain through full(), so the tables can match context that was added
  // around the inner message.
  if (!r) return "err:" + r.error().full();
  return "ok:" + show(*r);
}
std::string show_opt_text(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
std::string show_opt_i64(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "<none>"; }

// One table row: the input JSON text and the expected outcome string.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// Quoted strings go through text-to-integer parsing, whose messages quote the input. Bare JSON
// numbers must fit i64 exactly, and any number written with a fraction or exponent, even 5.0 or
// 1e3, is reported as outside i64 range.
TEST(ParseI64Test, KindsAndStrings) {
  const Case cases[] = {
      {R"("9223372036854775807")", "ok:9223372036854775807"},
      {R"("-9223372036854775808")", "ok:-9223372036854775808"},
      {R"("9223372036854775808")",
       R"(err:invalid integer string "9223372036854775808": number too large to fit in target type)"},
      {R"("-9223372036854775809")",
       R"(err:invalid integer string "-9223372036854775809": number too small to fit in target type)"},
      {"9223372036854775807", "ok:9223372036854775807"},
      {"9223372036854775808", "err:integer is outside i64 range"},
      {"-12", "ok:-12"},
      {"5.0", "err:integer is outside i64 range"},
      {"1e3", "err:integer is outside i64 range"},
      {"1.5", "err:integer is outside i64 range"},
      {R"("+7")", "ok:7"},
      {R"("007")", "ok:7"},
      {R"("1700000000000000000")", "ok:1700000000000000000"},
      {R"("-999999999999999999")", "ok:-999999999999999999"},
      {R"("00000000000000000000000000000042")", "ok:42"},
      {R"("10000000000000000000")",
       R"(err:invalid integer string "10000000000000000000": number too large to fit in target type)"},
      {R"("12345678901234567x")", R"(err:invalid integer string "12345678901234567x": invalid digit found in string)"},
      {R"("1234567890123456789x")",
       R"(err:invalid integer string "1234567890123456789x": invalid digit found in string)"},
      {R"(" 7")", R"(err:invalid integer string " 7": invalid digit found in string)"},
      {R"("7 ")", R"(err:invalid integer string "7 ": invalid digit found in string)"},
      {R"("-")", R"(err:invalid integer string "-": invalid digit found in string)"},
      {R"("+-1")", R"(err:invalid integer string "+-1": invalid digit found in string)"},
      {R"("")", R"(err:invalid integer string "": cannot parse integer from empty string)"},
      {R"("1.0")", R"(err:invalid integer string "1.0": invalid digit found in string)"},
      {"null", "err:expected an integer string or number"},
      {"true", "err:expected an integer string or number"},
      {"[]", "err:expected an integer string or number"},
      {"{}", "err:expected an integer string or number"},
  };
  for (const Case& c : cases) {
    // The input is streamed after a failed check so the failing row can be identified.
    EXPECT_EQ(outcome(parse_i64(j(c.input)), [](int64_t v) { return std::to_string(v); }), c.expected) << c.input;
  }
}

TEST(ParseF64Test, NumbersStringsAndSpecials) {
  // canonical_double prints the value, so NaN and infinities read as "NaN" and "Infinity" in the
  // table.
  auto show = [](const std::optional<double>& v) { return v ? canonical_double(*v) : std::string("<none>"); };
  // JSON null succeeds with no value. 18446744073709551615 is rounded to the nearest double, which
  // prints as 18446744073709552000. Strings accept "+.5" and "1.", and "1e400" overflows to
  // Infinity instead of failing. Leading spaces and hex are rejected.
  const Case cases[] = {
      {"null", "ok:<none>"},
      {"2.5", "ok:2.5"},
      {"18446744073709551615", "ok:18446744073709552000"},
      {"-3", "ok:-3"},
      {R"("1e3")", "ok:1000"},
      {R"("+.5")", "ok:0.5"},
      {R"("1.")", "ok:1"},
      {R"("-1E-2")", "ok:-0.01"},
      {R"("NaN")", "ok:NaN"},
      {R"("inf")", "ok:Infinity"},
      {R"("-Infinity")", "ok:-Infinity"},
      {R"("1e400")", "ok:Infinity"},
      {R"("")", R"(err:invalid double string "": cannot parse float from empty string)"},
      {R"(".")", R"(err:invalid double string ".": invalid float literal)"},
      {R"("1e")", R"(err:invalid double string "1e": invalid float literal)"},
      {R"(" 1")", R"(err:invalid double string " 1": invalid float literal)"},
      {R"("0x10")", R"(err:invalid double string "0x10": invalid float literal)"},
      {R"("infinit")", R"(err:invalid double string "infinit": invalid float literal)"},
      {"true", "err:expected a double string or number"},
      {"[1]", "err:expected a double string or number"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_f64(j(c.input)), show), c.expected) << c.input;
}

// A numeric string too large for i64 is reported as an unknown enum value, not as a range error.
// Names must match exactly, so lowercase fails. A bare 2.0 fails with the integer parser's
// message.
TEST(EnumTest, IntegerFieldReadsNumbersNumericStringsAndNames) {
  const Case cases[] = {
      {R"("2")", "ok:2"},
      {R"("SPAN_KIND_SERVER")", "ok:2"},
      {"7", "ok:7"},
      {R"("99999999999999999999")", R"(err:unknown enum value "99999999999999999999")"},
      {R"("span_kind_server")", R"(err:unknown enum value "span_kind_server")"},
      {R"("")", R"(err:unknown enum value "")"},
      {R"("-")", R"(err:unknown enum value "-")"},
      {"null", "err:expected an integer string or number"},
      {"2.0", "err:integer is outside i64 range"},
  };
  for (const Case& c : cases) {
    const Json value = j(c.input);
    EXPECT_EQ(outcome(enum_integer_field(&value, lookup_span_kind), show_opt_i64), c.expected) << c.input;
  }
  // A missing member is a success with no value, not an error.
  auto missing = enum_integer_field(nullptr, lookup_span_kind);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
}

// Each converter maps a code, a numeric string or a full enum name to a stored short name. A
// missing member gives the zero name, and codes outside the known set, including -1, fail with the
// code in the message.
TEST(EnumTest, StoredTextsAndRanges) {
  auto show = [](std::string_view v) { return std::string(v); };
  struct EnumCase {
    // A plain function pointer, so span_kind, status_code and aggregation_temporality can share
    // one table.
    base::Result<std::string_view> (*convert)(const Json*);
    std::string_view input;  // empty: member missing
    std::string_view expected;
  };
  const EnumCase cases[] = {
      {span_kind, "", "ok:UNSPECIFIED"},
      {span_kind, "2", "ok:SERVER"},
      {span_kind, R"("SPAN_KIND_CONSUMER")", "ok:CONSUMER"},
      {span_kind, "7", "err:unknown span kind 7"},
      {span_kind, "-1", "err:unknown span kind -1"},
      {status_code, "", "ok:UNSET"},
      {status_code, R"("STATUS_CODE_ERROR")", "ok:ERROR"},
      {status_code, R"("1")", "ok:OK"},
      {status_code, "3", "err:unknown status code 3"},
      {aggregation_temporality, "", "ok:UNSPECIFIED"},
      {aggregation_temporality, "2", "ok:CUMULATIVE"},
      {aggregation_temporality, R"("AGGREGATION_TEMPORALITY_DELTA")", "ok:DELTA"},
      {aggregation_temporality, "3", "err:unknown aggregation temporality 3"},
  };
  for (const EnumCase& c : cases) {
    // A default Json is built only so value exists. When the input is empty, nullptr is passed
    // instead, to model a missing member.
    const Json value = c.input.empty() ? Json() : j(c.input);
    EXPECT_EQ(outcome(c.convert(c.input.empty() ? nullptr : &value), show), c.expected) << c.input;
  }
}

// A numeric suffix counts up from the base code. INFO is 9, so INFO3 gives 11, and "+2" and "02"
// both give 10. The suffix "1" and anything above 4 have no match, and neither do suffixes after
// UNSPECIFIED, lowercase words or names without the prefix.
TEST(EnumTest, SeverityNames) {
  struct SeverityCase {
    std::string_view name;
    std::optional<int64_t> code;
  };
  const SeverityCase cases[] = {
      {"SEVERITY_NUMBER_UNSPECIFIED", 0},
      {"SEVERITY_NUMBER_TRACE", 1},
      {"SEVERITY_NUMBER_TRACE4", 4},
      {"SEVERITY_NUMBER_INFO", 9},
      {"SEVERITY_NUMBER_INFO3", 11},
      {"SEVERITY_NUMBER_INFO+2", 10},
      {"SEVERITY_NUMBER_INFO02", 10},
      {"SEVERITY_NUMBER_WARN2", 14},
      {"SEVERITY_NUMBER_FATAL4", 24},
      {"SEVERITY_NUMBER_INFO1", std::nullopt},
      {"SEVERITY_NUMBER_INFO5", std::nullopt},
      {"SEVERITY_NUMBER_INFO+", std::nullopt},
      {"SEVERITY_NUMBER_INFO2x", std::nullopt},
      {"SEVERITY_NUMBER_UNSPECIFIED2", std::nullopt},
      {"SEVERITY_NUMBER_info", std::nullopt},
      {"INFO", std::nullopt},
  };
  for (const SeverityCase& c : cases) EXPECT_EQ(lookup_severity_number(c.name), c.code) << c.name;
}

// A valid ID is lowercased. An all-zero ID, a non-string, an empty string, null, a missing member
// or a non-object input give no value. Only a non-empty string of the wrong length or with a
// non-hex digit fails, and the message uses the label and length passed in.
TEST(IdFieldTest, Table) {
  const Case cases[] = {
      {R"({"traceId":"00000000000000000000000000000000"})", "ok:<none>"},
      {R"({"traceId":"5B8EFFF798038103D269B633813FC60C"})", "ok:5b8efff798038103d269b633813fc60c"},
      {R"({"traceId":"5b8efff798038103d269b633813fc60"})",
       "err:span must contain 32 non-zero hexadecimal characters"},
      {R"({"traceId":"5b8efff798038103d269b633813fc60g"})",
       "err:span must contain 32 non-zero hexadecimal characters"},
      {R"({"traceId":12})", "ok:<none>"},
      {R"({"traceId":""})", "ok:<none>"},
      {R"({"traceId":null})", "ok:<none>"},
      {R"({})", "ok:<none>"},
      {R"("5b8efff798038103d269b633813fc60c")", "ok:<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(id_field(j(c.input), "traceId", "span", 32), show_opt_text), c.expected) << c.input;
  }
}

// Prints the map in its iteration order, for example "a=2;b=1;", so the tables also check the key
// order.
std::string show_map(const AttributeMap& map) {
  std::string out;
  for (const auto& [k, v] : map) out += k + "=" + v + ";";
  return out;
}

// Null gives an empty map, and a non-array is an error. Entries with an empty or non-string key, a
// missing or empty value, or a non-object form are skipped. A repeated key keeps its last value. A
// null value, or a bool arm holding a string, fails the whole list.
TEST(AttributesTest, Table) {
  const Case cases[] = {
      {"null", "ok:"},
      {"{}", "err:attributes must be an array"},
      {R"([{"key":"b","value":{"stringValue":"1"}},{"key":"a","value":{"intValue":"2"}}])", "ok:a=2;b=1;"},
      {R"([{"key":"a","value":{"stringValue":"x"}},{"key":"a","value":{"stringValue":"y"}}])", "ok:a=y;"},
      {R"([{"key":"","value":{"stringValue":"x"}},{"key":"k"},{"key":"e","value":{}},5,{"key":1,"value":{}}])",
       "ok:"},
      {R"([{"key":"k","value":null}])", "err:OTLP AnyValue must be an object"},
      {R"([{"key":"k","value":{"stringValue":null}}])", "ok:"},
      {R"([{"key":"k","value":{"boolValue":"true"}}])", "err:boolValue must be a boolean"},
  };
  for (const Case& c : cases) {
    const Json value = j(c.input);
    EXPECT_EQ(outcome(attributes(&value), show_map), c.expected) << c.input;
  }
  // With no member at all, the result is a success holding an empty map.
  auto missing = attributes(nullptr);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// Setting two recognized arms fails even when one of them is null, and the message prints the
// object with its keys sorted. Unknown keys are ignored. intValue is normalized ("007" gives 7),
// arrayValue comes back as compact JSON, and an empty object or a null arm gives no value.
TEST(AnyValueStringTest, Table) {
  const Case cases[] = {
      {R"({"stringValue":null,"intValue":"1"})",
       R"(err:OTLP AnyValue must set at most one recognized oneof arm, got {"intValue":"1","stringValue":null})"},
      {R"({"stringValue":"a","other":1})", "ok:a"},
      {R"({"intValue":"007"})", "ok:7"},
      {R"({"intValue":-5})", "ok:-5"},
      {R"({"intValue":"x"})", R"(err:invalid integer string "x": invalid digit found in string)"},
      {R"({"doubleValue":1})", "ok:1"},
      {R"({"doubleValue":637.704})", "ok:637.704"},
      {R"({"doubleValue":"NaN"})", "ok:NaN"},
      {R"({"boolValue":"true"})", "err:boolValue must be a boolean"},
      {R"({"boolValue":false})", "ok:false"},
      {R"({"bytesValue":"AAE="})", "ok:AAE="},
      {R"({"bytesValue":5})", "err:bytesValue must be a string"},
      {R"({"stringValue":5})", "err:stringValue must be a string"},
      {R"({"arrayValue":{"values":[{"stringValue":"a"}]}})", R"(ok:{"values":[{"stringValue":"a"}]})"},
      {R"({"kvlistValue":[]})", "err:kvlistValue must be an object"},
      {R"({"stringValueStrindex":3})", "ok:<none>"},
      {R"({})", "ok:<none>"},
      {R"({"intValue":null})", "ok:<none>"},
      {R"("x")", "err:OTLP AnyValue must be an object"},
      {"null", "err:OTLP AnyValue must be an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(any_value_string(j(c.input)), show_opt_text), c.expected) << c.input;
}

// Output is never in exponent form. For example, 1e21 prints all its digits and 5e-324 prints 323
// zeros after the point before the 5. Negative zero keeps its sign.
TEST(CanonicalDoubleTest, Table) {
  struct DoubleCase {
    double value;
    std::string text;
  };
  const DoubleCase cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {2.5e-7, "0.00000025"},
      {-123.456, "-123.456"},
      {0.7, "0.7"},
      {1e16, "10000000000000000"},
      {1.5e-5, "0.000015"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789e15, "123456789000000000000000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const DoubleCase& c : cases) EXPECT_EQ(canonical_double(c.value), c.text) << c.value;
}

TEST(DoubleTextsTest, DigitsAndTextsAreThoseOfToChars) {
  // Short decimals, which take a quicker road than other doubles, on both
  // sides of where that road ends (2^50 once scaled, ten to the eighth),
  // and doubles of any bits.
  std::vector<double> values;
  // 1125899906842624 is 2^50, so it and the value one below it sit on either side of the bound
  // named above. 9007199254740993 is 2^53+1, which a double cannot hold, so it rounds to 2^53.
  const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  for (const double power : powers) {
    for (const double digits : {1.0, 7.0, 12.0, 125.0, 1001.0, 100000.0, 123456789.0, 999999999999999.0,
                                1125899906842623.0, 1125899906842624.0, 4503599627370495.0, 9007199254740993.0}) {
      values.push_back(digits / power);
      values.push_back(-digits / power);
    }
  }
  uint64_t state = 42;
  // A 64-bit linear congruential step with wrapping unsigned arithmetic. The fixed seed makes
  // every run test the same values.
  auto next = [&] { return state = state * 6364136223846793005u + 1442695040888963407u; };
  for (int i = 0; i < 20000; ++i) {
    // Shifting a random word right by 0 to 63 bits spreads the magnitudes. Dividing by a random
    // power of ten from powers then gives short decimals.
    values.push_back(static_cast<double>(next() >> (next() % 64)) / powers[next() % 11]);
    double any;
    // Copying raw random bits into a double reaches every exponent and subnormals. NaN and
    // infinity patterns are dropped by the isfinite check.
    const uint64_t bits = next();
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double x : values) {
    char buffer[64];
    // Scientific to_chars gives the shortest round-trip digits with an exponent of at least two
    // digits, such as "1.25e-01" for 0.125.
    char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
    const std::string scientific(buffer, static_cast<size_t>(end - buffer));
    const ShortestDigits d = shortest_digits(x);
    // Puts a point after the first digit. For 0.125, the digits "125" with exponent -1 become
    // "1.25", and the format below adds "e-01", which matches to_chars.
    std::string digits = d.digits.substr(0, 1) + (d.digits.size() > 1 ? "." + d.digits.substr(1) : "");
    EXPECT_EQ(fmt::format("{}{}e{}{:02}", d.negative ? "-" : "", digits, d.exponent < 0 ? "-" : "+",
                          std::abs(d.exponent)),
              scientific);
    // Without a format, to_chars picks whichever of fixed and scientific is shorter.
    end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    const std::string shortest(buffer, static_cast<size_t>(end - buffer));
    std::string text;
    write_json_double(text, x);
    if (shortest.find('e') == std::string::npos) {
      // Fixed output must match exactly, except that an integral value gains ".0" (100 becomes
      // "100.0") so it stays a float in JSON.
      EXPECT_EQ(text, shortest.find('.') == std::string::npos ? shortest + ".0" : shortest);
    } else {
      // When to_chars uses an exponent, the exact text may differ. It must still use an exponent
      // and read back to exactly x.
      EXPECT_NE(text.find('e'), std::string::npos) << text << " for " << shortest;
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    }
  }
}

TEST(CompactJsonTest, KeyOrderEscapesAndNumberKinds) {
  EXPECT_EQ(compact_json(j(R"({ "b" : [1, -2, 1.0, 1.5e300], "a" : "q\"\\\n\u0001é" })")).value(),
            R"({"a":"q\"\\\n\u0001é","b":[1,-2,1.0,1.5e300]})");
  // The largest u64 stays integer text, unlike parse_f64, which rounds it to a double.
  EXPECT_EQ(compact_json(j("18446744073709551615")).value(), "18446744073709551615");
  EXPECT_EQ(compact_json(j(R"([1e21,1e-7,100.0,-0.0,[],{},{"":[null,true]}])")).value(),
            R"([1e21,1e-7,100.0,-0.0,[],{},{"":[null,true]}])");
  // Shortest exponents, and every one of them reads back.
  EXPECT_EQ(compact_json(j("[-2.5e-300,1e100,1e-100,5e-324,1.7976931348623157e308,123456789e15]")).value(),
            "[-2.5e-300,1e100,1e-100,5e-324,1.7976931348623157e308,1.23456789e23]");
  // Control characters below 0x20 are escaped, using short forms for \b, \f, \r and \t. DEL (0x7f)
  // and '/' pass through unescaped.
  EXPECT_EQ(compact_json(j(R"("\u001f\u007f\b\f\r\t/")")).value(), "\"\\u001f\x7f\\b\\f\\r\\t/\"");
}

TEST(NumericPointValueTest, Table) {
  // Prints (double, point type, int), for example "(none, int, 5)".
  auto show = [](const NumericValue& v) {
    return fmt::format("({}, {}, {})", v.double_value ? canonical_double(*v.double_value) : "none", v.point_type,
                       v.int_value ? std::to_string(*v.int_value) : "none");
  };
  struct NumberCase {
    std::string_view input;
    bool no_recorded_value;
    std::string_view expected;
  };
  // Both arms at top level fail, even when one is null. A top-level arm takes precedence over a
  // nested "value" object. With NO_RECORDED_VALUE set, values are dropped but still parsed, so a
  // bad asDouble still fails. Without it, a missing or non-object value is an error.
  const NumberCase cases[] = {
      {R"({"asInt":"5"})", false, "ok:(none, int, 5)"},
      {R"({"asDouble":2.5})", false, "ok:(2.5, double, none)"},
      {R"({"asDouble":null})", false, "ok:(none, double, none)"},
      {R"({"asInt":null})", false, "ok:(none, int, none)"},
      {R"({"asDouble":1.5,"asInt":null})", false, "err:metric point sets both asDouble and asInt oneof arms"},
      {R"({"value":{"asInt":"3"}})", false, "ok:(none, int, 3)"},
      {R"({"value":{"asInt":"3"},"asDouble":2})", false, "ok:(2, double, none)"},
      {R"({"value":5})", false, "err:metric point value is required unless NO_RECORDED_VALUE is set"},
      {R"({})", false, "err:metric point value is required unless NO_RECORDED_VALUE is set"},
      {R"({})", true, "ok:(none, no_recorded_value, none)"},
      {R"({"asDouble":3})", true, "ok:(none, no_recorded_value, none)"},
      {R"({"asDouble":"x"})", true, R"(err:invalid double string "x": invalid float literal)"},
      {R"({"asInt":1.5})", false, "err:integer is outside i64 range"},
      {R"([1])", false, "err:metric point value is required unless NO_RECORDED_VALUE is set"},
      {R"([1])", true, "ok:(none, no_recorded_value, none)"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(outcome(numeric_point_value(j(c.input), c.no_recorded_value, "metric point"), show), c.expected)
        << c.input << " nrv=" << c.no_recorded_value;
  }
}

TEST(MemberRulesTest, TextTimestampAndCount) {
  const Json record = j(R"({"s":"x","e":"","n":5,"t0":"0","tneg":-3,"t":"1700000000000000000","tbad":"x",
                             "c":"4294967295","cbig":4294967296,"cneg":-1,"cnull":null})");
  // Only a non-empty string gives text. An empty string, a number, a missing member or a
  // non-object record give no value.
  EXPECT_EQ(text_member(record, "s"), "x");
  EXPECT_EQ(text_member(record, "e"), std::nullopt);
  EXPECT_EQ(text_member(record, "n"), std::nullopt);
  EXPECT_EQ(text_member(record, "missing"), std::nullopt);
  EXPECT_EQ(text_member(j(R"("s")"), "s"), std::nullopt);

  // "0", negative numbers and null give no timestamp rather than an error. An unparsable string
  // fails with the integer parser's message.
  EXPECT_EQ(timestamp_member(record, "t").value(), 1700000000000000000);
  EXPECT_EQ(timestamp_member(record, "t0").value(), std::nullopt);
  EXPECT_EQ(timestamp_member(record, "tneg").value(), std::nullopt);
  EXPECT_EQ(timestamp_member(record, "cnull").value(), std::nullopt);
  EXPECT_THAT(timestamp_member(record, "tbad"), IsErrorWith(R"(invalid integer string "x": invalid digit found in string)"));

  // The range is 0 to 4294967295. Any value outside it fails with a message that names the member.
  EXPECT_EQ(count_member(record, "c").value(), 4294967295);
  EXPECT_EQ(count_member(record, "cnull").value(), std::nullopt);
  EXPECT_THAT(count_member(record, "cbig"), IsErrorWith("cbig must be an unsigned 32-bit integer"));
  EXPECT_THAT(count_member(record, "cneg"), IsErrorWith("cneg must be an unsigned 32-bit integer"));
}

TEST(AttributeMapTest, SortsAndKeepsTheLastOfARepeatedKey) {
  // Iteration is sorted by key, and a repeated key keeps its last value, so "a" holds 5 and "b"
  // holds 3.
  AttributeMap map({{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}});
  EXPECT_EQ(show_map(map), "a=5;b=3;c=4;");
  ASSERT_NE(map.find("b"), nullptr);
  EXPECT_EQ(*map.find("b"), "3");
  // find returns a pointer to the value, or nullptr when the key is absent.
  EXPECT_EQ(map.find("d"), nullptr);
}

}  // namespace
}  // namespace velun
