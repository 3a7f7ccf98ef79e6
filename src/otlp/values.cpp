// Conversions of single OTLP/JSON fields into the values the tables store.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "base/text.h"
#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"
#include "src/otlp/walk.h"

namespace velun {


// ---------------------------------------------------------------------------
// Numbers

std::expected<int64_t, std::string_view> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
  }
  // Accumulate towards the sign so that i64::MIN fits; the first 18 digits
  // cannot overflow, so only the digits after them are checked for it.
  int64_t value = 0;
  for (const size_t unchecked_end = std::min(text.size(), i + 18); i < unchecked_end; ++i) {
    const int digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit < 0 || digit > 9) return std::unexpected("invalid digit found in string");
    value = value * 10 + (negative ? -digit : digit);
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
  }
  return value;
}

base::Result<int64_t> parse_i64(const Json& value) { return walk::parse_i64(NlohmannView(value)); }

namespace {

// A decimal floating-point literal without sign: digits with an optional
// point (at least one digit overall) and an optional exponent.
bool is_decimal_literal(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exponent_start) return false;
  }
  return i == s.size();
}

}  // namespace

std::expected<double, std::string_view> parse_decimal_f64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  bool negative = false;
  std::string_view rest = text;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  double value = 0;
  if (base::ascii_iequals(rest, "inf") || base::ascii_iequals(rest, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (base::ascii_iequals(rest, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_literal(rest)) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity and underflow as zero (or a subnormal).
      value = std::strtod(std::string(rest).c_str(), nullptr);
    } else if (ec != std::errc() || end != rest.data() + rest.size()) {
      return std::unexpected("invalid float literal");
    }
  } else {
    return std::unexpected("invalid float literal");
  }
  return negative ? -value : value;
}

base::Result<std::optional<double>> parse_f64(const Json& value) { return walk::parse_f64(NlohmannView(value)); }

// ---------------------------------------------------------------------------
// Enums

namespace {

template <size_t N>
std::optional<int64_t> lookup_in(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> kSpanKindNames = {
    "SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL", "SPAN_KIND_SERVER",
    "SPAN_KIND_CLIENT",      "SPAN_KIND_PRODUCER", "SPAN_KIND_CONSUMER"};
constexpr std::array<std::string_view, 6> kSpanKindTexts = {"UNSPECIFIED", "INTERNAL", "SERVER",
                                                            "CLIENT",      "PRODUCER", "CONSUMER"};
constexpr std::array<std::string_view, 3> kStatusCodeNames = {"STATUS_CODE_UNSET", "STATUS_CODE_OK",
                                                              "STATUS_CODE_ERROR"};
constexpr std::array<std::string_view, 3> kStatusCodeTexts = {"UNSET", "OK", "ERROR"};
constexpr std::array<std::string_view, 3> kTemporalityNames = {
    "AGGREGATION_TEMPORALITY_UNSPECIFIED", "AGGREGATION_TEMPORALITY_DELTA", "AGGREGATION_TEMPORALITY_CUMULATIVE"};
constexpr std::array<std::string_view, 3> kTemporalityTexts = {"UNSPECIFIED", "DELTA", "CUMULATIVE"};

// Severity levels in code order; each level spans four codes.
constexpr std::array<std::string_view, 6> kSeverityLevels = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

}  // namespace

std::optional<int64_t> lookup_span_kind(std::string_view name) { return lookup_in(kSpanKindNames, name); }
std::optional<int64_t> lookup_status_code(std::string_view name) { return lookup_in(kStatusCodeNames, name); }
std::optional<int64_t> lookup_aggregation_temporality(std::string_view name) {
  return lookup_in(kTemporalityNames, name);
}

std::optional<int64_t> lookup_severity_number(std::string_view name) {
  constexpr std::string_view kPrefix = "SEVERITY_NUMBER_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name == "UNSPECIFIED") return 0;
  for (size_t level = 0; level < kSeverityLevels.size(); ++level) {
    if (!name.starts_with(kSeverityLevels[level])) continue;
    const int64_t base_code = static_cast<int64_t>(level) * 4 + 1;
    const std::string_view suffix = name.substr(kSeverityLevels[level].size());
    if (suffix.empty()) return base_code;
    auto n = parse_decimal_i64(suffix);
    if (n && *n >= 2 && *n <= 4) return base_code + *n - 1;
    return std::nullopt;
  }
  return std::nullopt;
}

const EnumTexts kSpanKinds{lookup_span_kind, kSpanKindTexts, "span kind"};
const EnumTexts kStatusCodes{lookup_status_code, kStatusCodeTexts, "status code"};
const EnumTexts kAggregationTemporalities{lookup_aggregation_temporality, kTemporalityTexts,
                                          "aggregation temporality"};

namespace {

std::optional<NlohmannView> view_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return NlohmannView(*value);
}

}  // namespace

base::Result<std::optional<int64_t>> enum_integer_field(const Json* value, EnumLookup lookup) {
  return walk::enum_integer_field(view_of(value), lookup);
}

base::Result<std::string_view> span_kind(const Json* value) { return walk::enum_text(view_of(value), kSpanKinds); }
base::Result<std::string_view> status_code(const Json* value) {
  return walk::enum_text(view_of(value), kStatusCodes);
}
base::Result<std::string_view> aggregation_temporality(const Json* value) {
  return walk::enum_text(view_of(value), kAggregationTemporalities);
}

// ---------------------------------------------------------------------------
// Ids

HexId::HexId(std::string_view hex) : size_(hex.size()) {
  // Setting 0x20 lowers 'A'-'F' and leaves the digits and 'a'-'f' as they are.
  for (size_t i = 0; i < size_; ++i) digits_[i] = static_cast<char>(hex[i] | 0x20);
}

namespace {

// Which bytes are hex digits, for a branchless scan of an id.
constexpr std::array<bool, 256> kHexDigits = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<size_t>(c)] = true;
  return table;
}();

}  // namespace

base::Result<std::optional<HexId>> id_text(std::string_view text, std::string_view label, size_t hex_length) {
  // One pass: all zeros (or empty) is none whatever the length, any other
  // text must be hex_length hex digits.
  bool all_hex = true;
  unsigned not_zero = 0;
  for (const char c : text) {
    all_hex &= kHexDigits[static_cast<unsigned char>(c)];
    not_zero |= static_cast<unsigned char>(c ^ '0');
  }
  if (not_zero == 0) return std::nullopt;
  if (text.size() != hex_length || !all_hex) return base::fail(id_length_error(label, hex_length));
  return HexId(text);
}

base::Error id_length_error(std::string_view label, size_t hex_length) {
  return base::Error(fmt::format("{} must contain {} non-zero hexadecimal characters", label, hex_length));
}

base::Result<std::optional<std::string>> id_field(const Json& record, std::string_view key, std::string_view label,
                                                  size_t hex_length) {
  const std::optional<HexId> id = VELUN_TRY(walk::id_field(NlohmannView(record), key, label, hex_length));
  if (!id) return std::nullopt;
  return std::string(id->view());
}

// ---------------------------------------------------------------------------
// Attributes and AnyValues

AttributeMap::AttributeMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::ranges::stable_sort(entries_, {}, &Entry::first);
  // Of each run of equal keys keep the last, which stable sorting left last.
  auto out = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto next = std::next(it);
    if (next != entries_.end() && next->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  entries_.erase(out, entries_.end());
}

void AttributeList::clear() {
  pending_.clear();
  entries_.clear();
  texts_.clear();
}

void AttributeList::seal() {
  entries_.clear();
  entries_.reserve(pending_.size());
  for (const Pending& p : pending_) entries_.emplace_back(p.key, std::string_view(texts_).substr(p.start, p.size));
  auto by_key = [](const Entry& a, const Entry& b) { return key_before(a.first, b.first); };
  // Records hold a handful of attributes, often already in key order: an
  // insertion sort (stable) takes them without the temporary buffer of
  // stable_sort, which the long lists still get.
  if (entries_.size() <= 32) {
    for (size_t i = 1; i < entries_.size(); ++i) {
      for (size_t j = i; j > 0 && by_key(entries_[j], entries_[j - 1]); --j) std::swap(entries_[j], entries_[j - 1]);
    }
  } else {
    std::stable_sort(entries_.begin(), entries_.end(), by_key);
  }
  // Of each run of equal keys keep the last, which stable sorting left last.
  auto out = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto next = std::next(it);
    if (next != entries_.end() && same_key(next->first, it->first)) continue;
    *out++ = *it;
  }
  entries_.erase(out, entries_.end());
}

const std::string_view* AttributeList::find(std::string_view key) const {
  auto it = std::ranges::lower_bound(entries_, key, {}, &Entry::first);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

AttributeMap AttributeList::to_map() const {
  std::vector<AttributeMap::Entry> entries;
  entries.reserve(entries_.size());
  for (const auto& [key, value] : entries_) entries.emplace_back(std::string(key), std::string(value));
  return AttributeMap(std::move(entries));
}

const std::string* AttributeMap::find(std::string_view key) const {
  auto it = std::ranges::lower_bound(entries_, key, {}, [](const Entry& e) { return std::string_view(e.first); });
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

std::string_view any_value_kind_name(AnyValueKind kind) {
  constexpr std::array<std::string_view, 7> kNames = {"array", "bool", "bytes", "double", "int", "kvlist", "string"};
  return kNames[static_cast<size_t>(kind)];
}

base::Result<std::optional<std::string>> any_value_string(const Json& value) {
  return walk::any_value_string(NlohmannView(value));
}

base::Result<AttributeMap> attributes(const Json* value) { return walk::attributes(view_of(value)); }

// ---------------------------------------------------------------------------
// Texts of numbers and values

namespace {

// A non-zero double that is an integer below 2^50 over a power of ten up to
// 10^8, as most values written in decimal are (0.7, 1234.5, 42): the fewest
// such digits and that power. Below 2^50 the double's neighbours lie less
// than a quarter apart once scaled, so the nearest integer to its scaled
// value is the only candidate, and the first power that gives one which reads
// back gives the shortest round-trip digits, those to_chars finds.
struct SmallDecimal {
  uint64_t digits;
  int scale;  // the value is digits / 10^scale
};
std::optional<SmallDecimal> small_decimal(double magnitude) {
  static constexpr std::array<double, 9> kPowers = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (!(magnitude > 0) || !std::isfinite(magnitude)) return std::nullopt;
  for (int scale = 0; scale < static_cast<int>(kPowers.size()); ++scale) {
    const double power = kPowers[static_cast<size_t>(scale)];
    const double scaled = magnitude * power;
    if (scaled >= 0x1p50) return std::nullopt;
    const double digits = std::nearbyint(scaled);
    if (digits / power == magnitude) return SmallDecimal{static_cast<uint64_t>(digits), scale};
  }
  return std::nullopt;
}

// The shortest round-trip decimal digits of a finite double into `digits`
// (room for 17), as shortest_digits gives them; returns how many.
size_t shortest_digit_chars(double x, char* digits, bool& negative, int& exponent) {
  if (const std::optional<SmallDecimal> small = small_decimal(std::fabs(x))) {
    negative = std::signbit(x);
    size_t count = static_cast<size_t>(std::to_chars(digits, digits + 17, small->digits).ptr - digits);
    exponent = static_cast<int>(count) - 1 - small->scale;
    while (count > 1 && digits[count - 1] == '0') --count;
    return count;
  }
  // Scientific to_chars gives the shortest round-trip digits: "d.ddde±XX".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double
  const char* p = buffer;
  negative = *p == '-';
  if (negative) ++p;
  size_t count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  exponent = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  return count;
}

// positional_decimal into `out`, which has room for it (kCanonicalDoubleRoom
// bytes hold any); returns the end of the text.
char* positional_chars(char* out, bool negative, std::string_view digits, int exponent) {
  if (negative) *out++ = '-';
  const int k = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out = std::copy_n("0.", 2, out);
    out = std::fill_n(out, -point, '0');
    return std::copy(digits.begin(), digits.end(), out);
  }
  if (point >= k) {
    out = std::copy(digits.begin(), digits.end(), out);
    return std::fill_n(out, point - k, '0');
  }
  out = std::copy_n(digits.begin(), point, out);
  *out++ = '.';
  return std::copy(digits.begin() + point, digits.end(), out);
}

}  // namespace

ShortestDigits shortest_digits(double x) {
  char digits[32];
  ShortestDigits out;
  out.digits.assign(digits, shortest_digit_chars(x, digits, out.negative, out.exponent));
  return out;
}

std::string positional_decimal(const ShortestDigits& d) {
  char buffer[kCanonicalDoubleRoom];
  return std::string(buffer, positional_chars(buffer, d.negative, d.digits, d.exponent));
}

char* canonical_double_chars(char* out, double x) {
  if (std::isnan(x)) return std::copy_n("NaN", 3, out);
  if (std::isinf(x)) return x > 0 ? std::copy_n("Infinity", 8, out) : std::copy_n("-Infinity", 9, out);
  char digits[32];
  bool negative = false;
  int exponent = 0;
  const size_t count = shortest_digit_chars(x, digits, negative, exponent);
  return positional_chars(out, negative, std::string_view(digits, count), exponent);
}

std::string canonical_double(double x) {
  char buffer[kCanonicalDoubleRoom];
  return std::string(buffer, canonical_double_chars(buffer, x));
}

namespace {

// Whether any of the 8 bytes of `word` is a control character, a double quote
// or a backslash (the bytes a JSON string escapes).
bool any_escaped_byte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Which bytes a JSON string holds as they are.
constexpr std::array<bool, 256> kPlainInJson = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

}  // namespace

size_t plain_json_prefix(std::string_view text) {
  size_t i = 0;
  uint64_t word;
  for (; i + sizeof word <= text.size(); i += sizeof word) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (any_escaped_byte(word)) break;
  }
  // The last bytes of a long text in one word that overlaps the ones before.
  if (i < text.size() && text.size() >= sizeof word) {
    std::memcpy(&word, text.data() + text.size() - sizeof word, sizeof word);
    if (!any_escaped_byte(word)) return text.size();
  }
  while (i < text.size() && kPlainInJson[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts need no escape: those are written in one piece.
  size_t i = plain_json_prefix(text);
  if (i == text.size()) {
    const size_t start = out.size();
    out.resize(start + text.size() + 2);
    char* p = out.data() + start;
    *p = '"';
    if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());  // an empty view's data may be null
    p[text.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes written as they are
  for (; i < text.size(); ++i) {
    // Eight bytes at a time past the runs that need no escape.
    uint64_t word;
    while (i + sizeof word <= text.size() && (std::memcpy(&word, text.data() + i, sizeof word), !any_escaped_byte(word))) {
      i += sizeof word;
    }
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text, plain);
  out.push_back('"');
}

char* json_double_chars(char* out, double x) {
  if (!std::isfinite(x)) return std::copy_n("null", 4, out);  // not a JSON number; the reader never makes one
  if (const std::optional<SmallDecimal> small = small_decimal(std::fabs(x))) {
    // Written as to_chars would: positional unless the exponent form is
    // shorter ("1e-05" for 0.00001, "1e+05" for 100000); ".0" on integers.
    char digits[24];
    const auto length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, small->digits).ptr - digits);
    int significant = length;
    while (significant > 1 && digits[significant - 1] == '0') --significant;
    const int scale = small->scale;
    const int positional = scale == 0 ? length : std::max(length, scale + 1) + 1;
    const int exponent_form = significant + (significant > 1 ? 1 : 0) + 4;  // "e+05": two exponent digits
    if (positional <= exponent_form) {
      out = positional_chars(out, std::signbit(x), std::string_view(digits, static_cast<size_t>(significant)),
                             length - 1 - scale);
      return scale == 0 ? std::copy_n(".0", 2, out) : out;
    }
  }
  char buffer[kJsonNumberRoom];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  (void)ec;  // the room holds every double
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  const size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out = std::copy(text.begin(), text.end(), out);
    if (text.find('.') == std::string_view::npos) out = std::copy_n(".0", 2, out);
    return out;
  }
  // The exponent without the "+" and the leading zeros to_chars writes: 1e21, 1e-7.
  out = std::copy_n(text.data(), e + 1, out);
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    *out++ = '-';
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return std::copy(exponent.begin(), exponent.end(), out);
}

void write_json_double(std::string& out, double x) {
  char buffer[kJsonNumberRoom];
  out.append(buffer, json_double_chars(buffer, x));
}

void write_decimal(std::string& out, int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buffer, end);
}

void write_decimal(std::string& out, uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

base::Result<std::string> compact_json(const Json& value) { return walk::compact_json(NlohmannView(value)); }

// ---------------------------------------------------------------------------
// Metric numbers

base::Result<NumericValue> numeric_point_value(const Json& value, bool no_recorded_value, std::string_view label) {
  return walk::numeric_point_value(NlohmannView(value), no_recorded_value, label);
}

// ---------------------------------------------------------------------------
// Member rules

const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_member(const Json& record, std::string_view key) {
  return walk::text_member(NlohmannView(record), key);
}

base::Result<std::optional<int64_t>> timestamp_member(const Json& record, std::string_view key) {
  return walk::timestamp_member(NlohmannView(record), key);
}

base::Result<std::optional<int64_t>> count_member(const Json& record, std::string_view key) {
  return walk::count_member(NlohmannView(record), key);
}

}  // namespace velun
