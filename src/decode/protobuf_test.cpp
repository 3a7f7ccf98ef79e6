// decode_routed of protobuf bodies against the two steps it replaces
// (decode_payload's OTLP/JSON value, then parse_otlp_routed of it), and the
// wire path against the library's messages, over random requests of every
// signal, random damage to their bytes and hand-made encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/text.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/decode/decode.h"
#include "src/otlp/otlp.h"
#include "src/decode/protobuf.h"
#include "src/decode/protobuf_wire.h"
#include "src/testing/routed_text.h"
#include "src/testing/wire_bytes.h"

namespace velun {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Requests with each field set or not at random, from values that exercise
// the routing: agent and session keys, ids of the right and wrong lengths,
// zero ids, extreme and non-finite numbers, unknown enum codes.
class RandomRequests {
 public:
  // Seeding the generator with a fixed value makes each run build the same requests, so a failure
  // seen once comes back on every run.
  explicit RandomRequests(uint64_t seed) : rng_(seed) {}

  // New gives an empty message of the prototype's type, so the prototype itself is never filled.
  // The random fields go into that copy from depth 0, and only its wire encoding is returned.
  std::string of(const pb::Message& prototype) {
    std::unique_ptr<pb::Message> request(prototype.New());
    fill(*request, 0);
    return request->SerializeAsString();
  }

 private:
  // Picks one entry by taking the next draw modulo the list's size. An entry listed twice is drawn
  // twice as often, as with the lengths 8 and 16 or the agent key below.
  template <class T>
  T pick(std::initializer_list<T> values) {
    return values.begin()[rng_() % values.size()];
  }

  // Draws the set arm of each real oneof first and then walks the fields in declaration order.
  // Oneof members are set only when they are the drawn arm. Other fields are skipped one time in
  // four, and repeated fields get 0 to 2 elements.
  void fill(pb::Message& message, int depth) {
    const pb::Descriptor& type = *message.GetDescriptor();
    std::map<const pb::OneofDescriptor*, int> arms;
    for (int i = 0; i < type.real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* oneof = type.oneof_decl(i);
      // The draw runs from 0 to field_count, while index_in_oneof runs from 0 to field_count - 1.
      // The extra value therefore leaves the oneof unset: for 3 arms, a draw of 3 sets none.
      arms[oneof] = static_cast<int>(rng_() % static_cast<uint64_t>(oneof->field_count() + 1));
    }
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) {
        // At most one arm of each oneof is set, so every random request holds a single arm.
        // Requests with two arms come only from the hand-made encodings below.
        if (arms[oneof] != field.index_in_oneof()) continue;
      } else if (rng_() % 4 == 0) {
        continue;
      }
      // A singular field is set once, and a repeated one gets 0, 1 or 2 elements, each with its
      // own random value.
      const int count = field.is_repeated() ? static_cast<int>(rng_() % 3) : 1;
      for (int n = 0; n < count; ++n) set(message, field, depth);
    }
  }

  // Repeated fields get a new element through the Add calls and singular fields are overwritten
  // through the Set calls. The value is chosen by the field's C++ type.
  void set(pb::Message& message, const pb::FieldDescriptor& field, int depth) {
    const pb::Reflection& r = *message.GetReflection();
    const bool add = field.is_repeated();
    switch (field.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // At depth 6 and beyond, a message field is neither added nor set. This bounds the
        // recursion, because a message type can hold its own type again through its fields.
        if (depth < 6) fill(add ? *r.AddMessage(&message, &field) : *r.MutableMessage(&message, &field), depth + 1);
        return;
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        if (field.type() == pb::FieldDescriptor::TYPE_BYTES) {
          // Byte fields get lengths of 0, 3, 8 or 16 bytes, with 8 and 16 drawn twice as often as
          // the others.
          value.resize(pick<size_t>({0, 3, 8, 8, 16, 16}));
          // One value in five is all zero bytes, which gives the zero ids that the routing must
          // handle.
          const bool zeros = rng_() % 5 == 0;
          for (char& c : value) c = zeros ? '\0' : static_cast<char>(rng_());
        } else {
          // The list holds the attribute keys that the routing looks for, with the agent key
          // listed twice. It also holds an empty string and one entry mixing non-ASCII bytes with
          // a quote, a backslash and a newline.
          value = pick<const char*>({"", "a", "velun.agent.id", "velun.agent.id", "session.id", "tenant.id",
                                     "service.name", "\xc3\xa9\"\\\n", "0"});
        }
        add ? r.AddString(&message, &field, value) : r.SetString(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        const bool value = rng_() % 2 == 0;
        add ? r.AddBool(&message, &field, value) : r.SetBool(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        // Besides small codes, the list has -1 and codes past the small ones, so unknown enum
        // values reach the routing.
        const int value = pick({0, 1, 2, 3, 9, 24, 25, -1});
        add ? r.AddEnumValue(&message, &field, value) : r.SetEnumValue(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        // Zero, a negative value and the type's maximum test the edges of how integers are read
        // and printed.
        const int32_t value = pick<int32_t>({0, 1, -1, 7, std::numeric_limits<int32_t>::max()});
        add ? r.AddInt32(&message, &field, value) : r.SetInt32(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t value = pick<uint32_t>({0, 1, 769, std::numeric_limits<uint32_t>::max()});
        add ? r.AddUInt32(&message, &field, value) : r.SetUInt32(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        // The int64 minimum is the longest decimal text a signed value can have, and -3 is the
        // negative value that must keep its sign.
        const int64_t value = pick<int64_t>({0, -3, 4200, std::numeric_limits<int64_t>::min()});
        add ? r.AddInt64(&message, &field, value) : r.SetInt64(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        // The uint64 maximum does not fit in int64, so it tests the unsigned decimal texts of the
        // form.
        const uint64_t value =
            pick<uint64_t>({0, 12, 1700000000000000000, 1700000001500000000, std::numeric_limits<uint64_t>::max()});
        add ? r.AddUInt64(&message, &field, value) : r.SetUInt64(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
        // Includes -0.0, a negative subnormal, a huge value, NaN and both infinities. The form
        // reads non-finite doubles as null, or as texts for quantiles.
        const double value = pick({0.0, -0.0, 0.25, 1e300, -5e-324, std::nan(""), HUGE_VAL, -HUGE_VAL});
        add ? r.AddDouble(&message, &field, value) : r.SetDouble(&message, &field, value);
        return;
      }
      default:
        // FAIL returns from set, so a field of any C++ type without a case above fails the test
        // and stays unset.
        FAIL() << "no random value for " << field.full_name();
    }
  }

  std::mt19937_64 rng_;
};

// Bytes flipped, dropped, inserted or cut off at random places.
std::string damaged(std::string bytes, std::mt19937_64& rng) {
  // Each body gets 1 to 3 changes. The loop stops early once the body is empty, because the modulo
  // below needs a nonzero size.
  const int changes = static_cast<int>(rng() % 3) + 1;
  for (int i = 0; i < changes && !bytes.empty(); ++i) {
    const size_t at = rng() % bytes.size();
    switch (rng() % 4) {
      case 0: bytes[at] = static_cast<char>(rng()); break;
      // std::string::erase stops at the end, so a count reaching past the last byte just removes
      // the tail.
      case 1: bytes.erase(at, 1 + rng() % 4); break;
      case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
      // Since at is below the size, this always shortens the body; a draw of 0 empties it.
      default: bytes.resize(at); break;
    }
  }
  return bytes;
}

// Copies the body, because the payload owns its bytes while the view passed in may not outlive the
// call.
sink::OtlpPayload protobuf_payload(std::string_view body, sink::OtlpSignal signal) {
  sink::OtlpPayload payload;
  payload.body.assign(body.begin(), body.end());
  payload.encoding = sink::OtlpEncoding::Protobuf;
  payload.signal = signal;
  return payload;
}

// How a body decodes: decode_routed's outcome as text, after checking that it
// is that of the two steps and, when the wire path reads the body, that of the
// library's messages too. `plain`: whether the wire path read it.
struct Decoded {
  std::string text;
  bool plain;
};
// Uses EXPECT rather than ASSERT so that every comparison reports. The caller checks HasFailure
// afterwards. A nullopt from routed_text_from_wire means the wire path declined the body, and
// plain then stays false.
Decoded decoded_in_every_way(const sink::OtlpPayload& payload, const std::optional<AgentId>& agent) {
  // The tenant, the ingest time 17 and the session key "session.id" are the same for every path.
  // The session key matches one of the random attribute strings.
  Decoded out{testing::routed_text(decode_routed(payload, "cortex", 17, "session.id", agent)), false};
  EXPECT_EQ(out.text, testing::routed_text_in_two_steps(payload, "cortex", 17, "session.id", agent));
  if (const std::optional<std::string> wire =
          testing::routed_text_from_wire(payload, "cortex", 17, "session.id", agent)) {
    out.plain = true;
    EXPECT_EQ(*wire, out.text);
    EXPECT_EQ(*wire, testing::routed_text_through_messages(payload, "cortex", 17, "session.id", agent));
  }
  return out;
}

// Each of the three signals gets 150 random requests. Each request is decoded intact and damaged,
// and each body with and without a given agent: 600 decodes per signal.
TEST(DecodeRoutedProtobuf, AgreesWithTheTwoStepsOnRandomAndDamagedRequests) {
  const std::pair<const pb::Message*, sink::OtlpSignal> kinds[] = {
      {&ExportTraceServiceRequest::default_instance(), sink::OtlpSignal::Traces},
      {&ExportLogsServiceRequest::default_instance(), sink::OtlpSignal::Logs},
      {&ExportMetricsServiceRequest::default_instance(), sink::OtlpSignal::Metrics}};
  const std::optional<AgentId> given = AgentId::try_from("given").value();
  RandomRequests requests(7);
  std::mt19937_64 rng(11);
  // Tallies the outcomes so that the bounds at the end prove each way of ending was reached,
  // rather than every body failing the same way.
  std::map<std::string, int> outcomes;  // so that every way to end is covered
  for (const auto& [prototype, signal] : kinds) {
    for (int i = 0; i < 150; ++i) {
      const std::string whole = requests.of(*prototype);
      // The damaged copy draws from its own generator, so the requests and the damage come from
      // separate streams.
      for (const std::string& body : {whole, damaged(whole, rng)}) {
        sink::OtlpPayload payload;
        payload.body.assign(body.begin(), body.end());
        payload.encoding = sink::OtlpEncoding::Protobuf;
        payload.signal = signal;
        for (const std::optional<AgentId>& agent : {std::optional<AgentId>(), given}) {
          const Decoded decoded = decoded_in_every_way(payload, agent);
          // Stops at the first disagreement and prints the message type and the body in hex, so
          // the case can be rebuilt by hand.
          ASSERT_FALSE(::testing::Test::HasFailure()) << prototype->GetTypeName() << " " << base::hex_encode(body);
          const std::string& text = decoded.text;
          // The text's prefix gives the outcome: "bytes: " for a body refused as bytes, "rows: "
          // for one refused while routing rows, and anything else for accepted.
          ++outcomes[text.starts_with("bytes: ") ? "bytes" : text.starts_with("rows: ") ? "rows" : "accepted"];
          // Plain bodies are counted again, so the bounds below also show that the wire path
          // itself both accepts and refuses.
          if (decoded.plain) ++outcomes[text.starts_with("rows: ") ? "plain refused" : "plain accepted"];
        }
      }
    }
  }
  EXPECT_GT(outcomes["bytes"], 10);
  EXPECT_GT(outcomes["rows"], 10);
  EXPECT_GT(outcomes["accepted"], 10);
  EXPECT_GT(outcomes["plain refused"], 10);
  EXPECT_GT(outcomes["plain accepted"], 10);
}

using velun::testing::fixed;
using velun::testing::fixed64;
using velun::testing::len;
using velun::testing::tag;
using velun::testing::varint;

// Field 1 is the key, and field 2 is an AnyValue whose field 1 carries the text.
std::string text_attribute(std::string_view key, std::string_view value) {
  return len(1, key) + len(2, len(1, value));
}
// A traces request of one span with the agent's attribute on its resource.
std::string in_span(std::string_view span_fields) {
  // The attribute sits at field 1 of field 1 of field 1. The span, or record or metric, sits at
  // field 2 of field 2. All three builders give the same bytes, so only the payload's signal
  // decides which request type they are read as.
  return len(1, len(1, len(1, text_attribute("velun.agent.id", "a"))) + len(2, len(2, span_fields)));
}
std::string in_log(std::string_view record_fields) {
  return len(1, len(1, len(1, text_attribute("velun.agent.id", "a"))) + len(2, len(2, record_fields)));
}
std::string in_metric(std::string_view metric_fields) {
  return len(1, len(1, len(1, text_attribute("velun.agent.id", "a"))) + len(2, len(2, metric_fields)));
}
// A log body of AnyValues nested `levels` deep through array values; the
// innermost one holds a string.
std::string nested_body(int levels) {
  // Each level wraps the value in field 5 of an AnyValue holding field 1 of the next message. With
  // levels 2, "deep" sits two array levels down. The outer field 5 places the result in the log
  // record.
  std::string value = len(1, "deep");
  for (int i = 0; i < levels; ++i) value = len(5, len(1, value));
  return in_log(len(5, value));
}

TEST(DecodeRoutedProtobuf, HandMadeEncodingsDecodeAlikeInEveryWay) {
  const std::string span_id = len(2, std::string(8, '\x01'));
  const std::string named = span_id + len(5, "s");
  // A packed run of two little-endian fixed64 counts, 1 then 2. The explicit length of 16 is
  // needed because the literal holds NUL bytes, which would otherwise end the string.
  const std::string two_bucket_counts = len(6, std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16));
  // Wraps a data point under field 9 of a metric named "h". The exponential helper below puts its
  // buckets under field 8 of a point in field 10 of a metric named "e".
  const auto histogram = [](std::string_view point) { return in_metric(len(1, "h") + len(9, len(1, point))); };
  const auto exponential = [](std::string_view buckets) {
    return in_metric(len(1, "e") + len(10, len(1, len(8, buckets))));
  };
  struct Case {
    std::string_view name;
    sink::OtlpSignal signal;
    std::string body;
    bool plain;  // read by the wire path
    // An empty outcome is a prefix of every text, so those cases check only agreement and
    // plain-ness.
    std::string_view outcome;  // how decode_routed's text begins
  };
  // The plain column marks what the wire path declines. These include singular messages met twice,
  // switched or repeated oneof arms, groups, declared fields under the wrong wire type, strings
  // that are not UTF-8 and nesting past its bound. Such bodies still decode alike through the
  // other paths.
  const Case cases[] = {
      {"empty body", sink::OtlpSignal::Traces, "", true, ""},
      {"plain span", sink::OtlpSignal::Traces, in_span(named), true, "a/otel_spans"},
      {"a singular scalar twice: the last counts", sink::OtlpSignal::Traces,
       in_span(named + len(5, "t")), true, "a/otel_spans"},
      {"a singular message twice: merged", sink::OtlpSignal::Traces,
       in_span(named + len(15, len(2, "m")) + len(15, tag(3, 0) + varint(2))), false, "a/otel_spans"},
      {"a message of a repeated field twice", sink::OtlpSignal::Traces,
       len(1, len(1, len(1, text_attribute("velun.agent.id", "a"))) + len(2, len(2, named)) + len(2, len(2, named))),
       true, "a/otel_spans"},
      {"two oneof arms: the last counts", sink::OtlpSignal::Traces,
       in_span(named + len(9, len(1, "k") + len(2, len(1, "x") + tag(3, 0) + varint(5)))), false, "a/otel_spans"},
      {"one oneof arm twice", sink::OtlpSignal::Traces,
       in_span(named + len(9, len(1, "k") + len(2, len(1, "x") + len(1, "y")))), false, "a/otel_spans"},
      {"two metric data arms", sink::OtlpSignal::Metrics, in_metric(len(1, "g") + len(5, "") + len(7, "")), false, ""},
      {"packed fixed64 counts", sink::OtlpSignal::Metrics, histogram(two_bucket_counts), true, "a/otel_metric_points"},
      {"unpacked fixed64 counts and doubles", sink::OtlpSignal::Metrics,
       histogram(fixed64(6, 1) + fixed64(6, 2) + fixed64(7, 0x4004000000000000)), true, "a/otel_metric_points"},
      {"packed and unpacked counts mixed", sink::OtlpSignal::Metrics,
       histogram(fixed64(6, 7) + two_bucket_counts + fixed64(6, 9)), true, "a/otel_metric_points"},
      {"empty packed runs among the counts", sink::OtlpSignal::Metrics,
       histogram(len(6, "") + fixed64(6, 7) + len(6, "") + two_bucket_counts + len(6, "")), true,
       "a/otel_metric_points"},
      {"packed varint counts", sink::OtlpSignal::Metrics,
       exponential(len(2, varint(5) + varint(300))), true, "a/otel_metric_points"},
      {"unpacked varint counts", sink::OtlpSignal::Metrics,
       exponential(tag(2, 0) + varint(5) + tag(2, 0) + varint(300) + len(2, varint(1))), true, "a/otel_metric_points"},
      {"a packed varint cut short", sink::OtlpSignal::Metrics, exponential(len(2, "\x05\x80")), false, "bytes: "},
      {"packed fixed64 with a partial value", sink::OtlpSignal::Metrics, histogram(len(6, "12345")), false, "bytes: "},
      {"proto3 optional sum set to 0", sink::OtlpSignal::Metrics,
       histogram(fixed64(5, 0)), true, "a/otel_metric_points"},
      {"unknown fields of the wire types 0, 1, 2 and 5", sink::OtlpSignal::Traces,
       in_span(tag(100, 0) + varint(300) + fixed(101, 1, 7) + len(102, "\xff\xfe") + fixed(104, 5, 9) + named), true,
       "a/otel_spans"},
      {"an unknown group", sink::OtlpSignal::Traces, in_span(tag(103, 3) + tag(1, 0) + varint(1) + tag(103, 4) + named),
       false, "a/otel_spans"},
      {"a declared field under another wire type", sink::OtlpSignal::Traces, in_span(named + tag(5, 0) + varint(1)),
       false, "bytes: "},
      {"a packable field under a fixed wire type of another width", sink::OtlpSignal::Metrics,
       histogram(fixed(6, 5, 1)), false, "bytes: "},
      {"a string that is not UTF-8", sink::OtlpSignal::Traces, in_span(span_id + len(5, "\xc3\x28")), false, "bytes: "},
      {"a surrogate in a string", sink::OtlpSignal::Logs, in_log(len(3, "\xed\xa0\x80")), false, "bytes: "},
      {"bytes that are not UTF-8", sink::OtlpSignal::Traces,
       in_span(len(2, std::string("\xc3\x28\xff\x00\x01\x02\x03\x04", 8))), true, "a/otel_spans"},
      {"a tag and a value in more bytes than needed", sink::OtlpSignal::Logs,
       in_log(std::string("\x90\x00\x89\x80\x00", 5) + len(3, "w")), true, "a/otel_logs"},
      {"a negative enum in ten bytes", sink::OtlpSignal::Traces,
       in_span(named + tag(6, 0) + varint(~uint64_t{0})), true, "rows: unknown span kind -1"},
      {"a varint of eleven bytes", sink::OtlpSignal::Traces,
       in_span(named + tag(6, 0) + std::string(10, '\x80') + "\x01"), false, "bytes: "},
      {"a varint whose tenth byte is past 64 bits", sink::OtlpSignal::Traces,
       in_span(named + tag(6, 0) + std::string(9, '\xff') + "\x7f"), false, "rows: unknown span kind -1"},
      {"AnyValues nested 30 deep", sink::OtlpSignal::Logs, nested_body(30), true, "a/otel_logs"},
      {"AnyValues nested 40 deep: past the wire path's bound", sink::OtlpSignal::Logs,
       nested_body(40), false, "a/otel_logs"},
      {"AnyValues nested 60 deep: past the library's bound", sink::OtlpSignal::Logs, nested_body(60), false, "bytes: "},
      {"truncated in a length", sink::OtlpSignal::Traces, in_span(named).substr(0, 1), false, "bytes: "},
      {"truncated in a message", sink::OtlpSignal::Traces, in_span(named).substr(0, 20), false, "bytes: "},
      {"truncated in a fixed64", sink::OtlpSignal::Traces, in_span(named + tag(7, 1) + "1234"), false, "bytes: "},
      {"a zero tag", sink::OtlpSignal::Traces, in_span(named) + std::string(1, '\0'), false, "bytes: "},
      {"field number 0", sink::OtlpSignal::Traces, in_span(named + tag(0, 0) + varint(1)), false, "bytes: "},
      {"a tag past 32 bits", sink::OtlpSignal::Traces,
       in_span(named + "\x80\x80\x80\x80\x10" + varint(1)), false, "bytes: "},
      {"wire type 6", sink::OtlpSignal::Traces, in_span(named + tag(100, 6)), false, "bytes: "},
      {"an end-group tag alone", sink::OtlpSignal::Traces, in_span(named + tag(100, 4)), false, "bytes: "},
  };
  const std::optional<AgentId> given = AgentId::try_from("given").value();
  for (const Case& c : cases) {
    const sink::OtlpPayload payload = protobuf_payload(c.body, c.signal);
    // Without a given agent, routing follows the resource's agent attribute "a", which gives the
    // "a/" prefix of the accepted outcomes.
    const Decoded by_resource = decoded_in_every_way(payload, std::nullopt);
    EXPECT_EQ(by_resource.plain, c.plain) << c.name;
    EXPECT_TRUE(by_resource.text.starts_with(c.outcome)) << c.name << ": " << by_resource.text;
    // With the given agent, only plain-ness is checked here, though decoded_in_every_way still
    // compares the texts of all paths.
    EXPECT_EQ(decoded_in_every_way(payload, given).plain, c.plain) << c.name;
  }
}

TEST(DecodeRoutedProtobuf, RepeatedScalarsAndTheLastOfASingularOneAreRead) {
  // The wire path's rows must be right, not only alike: a few columns checked.
  const std::string body = in_span(len(2, std::string(8, '\x01')) + len(5, "first") + len(5, "second") +
                                   tag(6, 0) + varint(3) + tag(6, 0) + varint(2));
  const std::optional<std::string> text = testing::routed_text_from_wire(
      protobuf_payload(body, sink::OtlpSignal::Traces), "cortex", 17, "session.id", std::nullopt);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("span_name":"second")"));
  EXPECT_THAT(*text, HasSubstr(R"("span_kind":"SERVER")"));
  EXPECT_THAT(*text, HasSubstr(R"("span_id":"0101010101010101")"));

  // The counts come as unpacked 7, a packed run holding 8, then unpacked 9, and must be read in
  // wire order as 7, 8, 9. The sum is present but 0, so it must read 0.0, not null.
  const std::string counts = in_metric(
      len(1, "h") + len(9, len(1, fixed64(6, 7) + len(6, std::string("\x08\0\0\0\0\0\0\0", 8)) +
                                      fixed64(6, 9) + fixed64(5, 0))));
  const std::optional<std::string> metric = testing::routed_text_from_wire(
      protobuf_payload(counts, sink::OtlpSignal::Metrics), "cortex", 17, "session.id", std::nullopt);
  ASSERT_TRUE(metric.has_value());
  // The counts appear as decimal texts, since they are 64-bit unsigned. Their quotes are escaped
  // because the metric's JSON sits inside a string of the routed text.
  EXPECT_THAT(*metric, HasSubstr(R"(\"bucketCounts\":[\"7\",\"8\",\"9\"])"));
  EXPECT_THAT(*metric, HasSubstr(R"(\"sum\":0.0)"));
}

// The wire path takes a string field exactly when the library does: the
// library checks UTF-8 in its own way.
TEST(ProtobufWire, StringFieldsArePlainExactlyWhenTheLibraryTakesThem) {
  namespace common = opentelemetry::proto::common::v1;
  // Field 1 of AnyValue is its string arm, so each text is put there and judged both by is_plain
  // and by the library's own parse.
  const protobuf_form::MessagePlan& plan = protobuf_form::plan_of(*common::AnyValue::descriptor());
  std::vector<std::string> texts;
  // Every string of one and two bytes: 256 plus 65,536 texts.
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Three-byte texts whose second byte spans from below to above the UTF-8 continuation range 0x80
  // to 0xBF. The third byte sits at the edges of that range.
  for (int a = 0xE0; a <= 0xEF; ++a) {
    for (int b = 0x70; b <= 0xC5; ++b) {
      for (int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  // Four-byte texts are tried both alone and after an ASCII 'a', so the same bytes are also
  // checked one position later.
  for (int a = 0xF0; a <= 0xFF; ++a) {
    for (int b = 0x70; b <= 0xC5; ++b) {
      for (int c : {0x7F, 0x80, 0xC0}) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'});
        texts.push_back({'a', static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\xBF'});
      }
    }
  }
  // Keeps the library from logging each of the roughly 80,000 parses that it refuses.
  const google::protobuf::LogSilencer silence;
  int taken = 0;
  for (const std::string& text : texts) {
    const std::string bytes = len(1, text);
    common::AnyValue value;
    const bool library = value.ParseFromString(bytes);
    // Stops at the first text on which the two disagree and prints it in hex.
    ASSERT_EQ(protobuf_wire::is_plain(plan, bytes), library) << base::hex_encode(text);
    taken += library;
  }
  // Both bounds keep the test from passing on a case set that the library almost wholly accepts or
  // wholly refuses.
  EXPECT_GT(taken, 1000);
  EXPECT_LT(taken, static_cast<int>(texts.size()) - 1000);
}

}  // namespace
}  // namespace velun
