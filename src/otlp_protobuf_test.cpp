// decode_routed of protobuf bodies against the two steps it replaces
// (decode_payload's OTLP/JSON value, then parse_otlp_routed of it), over
// random requests of every signal and random damage to their bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/testing.h"
#include "base/text.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/decode.h"
#include "src/otlp.h"
#include "src/testing/routed_text.h"

namespace velun {
namespace {

namespace pb = google::protobuf;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Requests with each field set or not at random, from values that exercise
// the routing: agent and session keys, ids of the right and wrong lengths,
// zero ids, extreme and non-finite numbers, unknown enum codes.
class RandomRequests {
 public:
  explicit RandomRequests(uint64_t seed) : rng_(seed) {}

  std::string of(const pb::Message& prototype) {
    std::unique_ptr<pb::Message> request(prototype.New());
    fill(*request, 0);
    return request->SerializeAsString();
  }

 private:
  template <class T>
  T pick(std::initializer_list<T> values) {
    return values.begin()[rng_() % values.size()];
  }

  void fill(pb::Message& message, int depth) {
    const pb::Descriptor& type = *message.GetDescriptor();
    std::map<const pb::OneofDescriptor*, int> arms;
    for (int i = 0; i < type.real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* oneof = type.oneof_decl(i);
      arms[oneof] = static_cast<int>(rng_() % static_cast<uint64_t>(oneof->field_count() + 1));
    }
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) {
        if (arms[oneof] != field.index_in_oneof()) continue;
      } else if (rng_() % 4 == 0) {
        continue;
      }
      const int count = field.is_repeated() ? static_cast<int>(rng_() % 3) : 1;
      for (int n = 0; n < count; ++n) set(message, field, depth);
    }
  }

  void set(pb::Message& message, const pb::FieldDescriptor& field, int depth) {
    const pb::Reflection& r = *message.GetReflection();
    const bool add = field.is_repeated();
    switch (field.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 6) fill(add ? *r.AddMessage(&message, &field) : *r.MutableMessage(&message, &field), depth + 1);
        return;
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        if (field.type() == pb::FieldDescriptor::TYPE_BYTES) {
          value.resize(pick<size_t>({0, 3, 8, 8, 16, 16}));
          const bool zeros = rng_() % 5 == 0;
          for (char& c : value) c = zeros ? '\0' : static_cast<char>(rng_());
        } else {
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
        const int value = pick({0, 1, 2, 3, 9, 24, 25, -1});
        add ? r.AddEnumValue(&message, &field, value) : r.SetEnumValue(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_INT32: {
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
        const int64_t value = pick<int64_t>({0, -3, 4200, std::numeric_limits<int64_t>::min()});
        add ? r.AddInt64(&message, &field, value) : r.SetInt64(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t value =
            pick<uint64_t>({0, 12, 1700000000000000000, 1700000001500000000, std::numeric_limits<uint64_t>::max()});
        add ? r.AddUInt64(&message, &field, value) : r.SetUInt64(&message, &field, value);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
        const double value = pick({0.0, -0.0, 0.25, 1e300, -5e-324, std::nan(""), HUGE_VAL, -HUGE_VAL});
        add ? r.AddDouble(&message, &field, value) : r.SetDouble(&message, &field, value);
        return;
      }
      default:
        FAIL() << "no random value for " << field.full_name();
    }
  }

  std::mt19937_64 rng_;
};

// Bytes flipped, dropped, inserted or cut off at random places.
std::string damaged(std::string bytes, std::mt19937_64& rng) {
  const int changes = static_cast<int>(rng() % 3) + 1;
  for (int i = 0; i < changes && !bytes.empty(); ++i) {
    const size_t at = rng() % bytes.size();
    switch (rng() % 4) {
      case 0: bytes[at] = static_cast<char>(rng()); break;
      case 1: bytes.erase(at, 1 + rng() % 4); break;
      case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
      default: bytes.resize(at); break;
    }
  }
  return bytes;
}

TEST(DecodeRoutedProtobuf, AgreesWithTheTwoStepsOnRandomAndDamagedRequests) {
  const std::pair<const pb::Message*, sink::OtlpSignal> kinds[] = {
      {&ExportTraceServiceRequest::default_instance(), sink::OtlpSignal::Traces},
      {&ExportLogsServiceRequest::default_instance(), sink::OtlpSignal::Logs},
      {&ExportMetricsServiceRequest::default_instance(), sink::OtlpSignal::Metrics}};
  const std::optional<AgentId> given = AgentId::try_from("given").value();
  RandomRequests requests(7);
  std::mt19937_64 rng(11);
  std::map<std::string, int> outcomes;  // so that every way to end is covered
  for (const auto& [prototype, signal] : kinds) {
    for (int i = 0; i < 150; ++i) {
      const std::string whole = requests.of(*prototype);
      for (const std::string& body : {whole, damaged(whole, rng)}) {
        sink::OtlpPayload payload;
        payload.body.assign(body.begin(), body.end());
        payload.encoding = sink::OtlpEncoding::Protobuf;
        payload.signal = signal;
        for (const std::optional<AgentId>& agent : {std::optional<AgentId>(), given}) {
          const std::string fast = testing::routed_text(decode_routed(payload, "cortex", 17, "session.id", agent));
          ASSERT_EQ(fast, testing::routed_text_in_two_steps(payload, "cortex", 17, "session.id", agent))
              << prototype->GetTypeName() << " " << base::hex_encode(body);
          ++outcomes[fast.starts_with("bytes: ") ? "bytes" : fast.starts_with("rows: ") ? "rows" : "accepted"];
        }
      }
    }
  }
  EXPECT_GT(outcomes["bytes"], 10);
  EXPECT_GT(outcomes["rows"], 10);
  EXPECT_GT(outcomes["accepted"], 10);
}

}  // namespace
}  // namespace velun
