#include "src/decode/decode.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/otlp/internal.h"
#include "src/decode/json_blocks.h"
#include "src/decode/protobuf.h"
#include "src/decode/protobuf_wire.h"
#include "src/zuk/zuk.h"

namespace velun {
namespace {

namespace pb = google::protobuf;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// A JSON text this large is read one resource block at a time, or else with
// a parser of its own: whole, its parser's buffers take about twice the text
// again, which the thread's kept parser would go on holding.
constexpr size_t kReadByBlockFrom = size_t{32} << 20;

// Each block is parsed from a copy, and the whole text where it lies: a
// block of more than a quarter of the text costs more than reading it whole.
bool worth_reading_by_block(std::string_view text, const ResourceBlocks& blocks) {
  return std::ranges::all_of(blocks, [&](const std::vector<std::string_view>& list) {
    return std::ranges::all_of(list, [&](std::string_view block) { return block.size() <= text.size() / 4; });
  });
}

// Messages nested deeper than this are refused, by the library's parser and
// by the fault finder alike.
constexpr int kMaxNesting = 100;

// ---------------------------------------------------------------------------
// Describing refused bytes.

using protobuf_form::kEndGroup;
using protobuf_form::kFixed32;
using protobuf_form::kFixed64;
using protobuf_form::kLengthDelimited;
using protobuf_form::kStartGroup;
using protobuf_form::kVarint;

// The library's parser only answers yes or no. This walks the same bytes the
// way it does and names the first fault in wire order: what it is and at which
// byte. Over bytes the library parsed, the only faults left are declared
// fields under a wire type not their own (the library keeps them as unknown
// fields), so only those are looked for.
class WireFaultFinder {
 public:
  enum class Bytes { Refused, Parsed };
  WireFaultFinder(std::string_view bytes, Bytes state) : bytes_(bytes), parsed_(state == Bytes::Parsed) {}

  base::Status check(const pb::Descriptor& root) {
    size_t pos = 0;
    return fields(&protobuf_form::plan_of(root), pos, bytes_.size(), 0, 0, 0);
  }

 private:
  // The fields of `message` (null inside an unknown group) from `pos` up to
  // `end`, or up to the end-group tag of `open_group` (0: none).
  base::Status fields(const protobuf_form::MessagePlan* message, size_t& pos, size_t end, int depth,
                      uint32_t open_group, size_t group_start) {
    while (pos < end) {
      const size_t at = pos;
      // Tags are read as 32 bits, as the library reads them.
      const auto tag = static_cast<uint32_t>(VELUN_TRY(varint(pos, end, 5)));
      const uint32_t number = tag >> 3;
      const uint32_t wire = tag & 7;
      if (wire == kEndGroup) {
        if (open_group != 0 && number == open_group) return {};
        return base::failf("end-group tag at byte {} closes no open group", at);
      }
      if (number == 0) return base::failf("invalid field number 0 at byte {}", at);
      if (wire > kFixed32) return base::failf("invalid wire type {} at byte {}", wire, at);
      const protobuf_form::FieldPlan* plan = message ? message->numbered(number) : nullptr;
      const pb::FieldDescriptor* field = plan ? plan->field : nullptr;
      if (field != nullptr) {
        const uint32_t expected = protobuf_form::wire_type_of(field->type());
        if (wire == expected || (wire == kLengthDelimited && field->is_packable())) {
          VELUN_TRY(declared_field(*plan, wire, pos, end, depth, at));
          continue;
        }
        if (parsed_) {
          return base::failf("field {} at byte {} has wire type {}, expected {}", field->full_name(), at, wire,
                             expected);
        }
      }
      VELUN_TRY(unknown_field(number, wire, pos, end, depth, at));
    }
    if (open_group != 0) return base::failf("group opened at byte {} is not closed", group_start);
    return {};
  }

  base::Status declared_field(const protobuf_form::FieldPlan& plan, uint32_t wire, size_t& pos, size_t end,
                              int depth, size_t at) {
    const pb::FieldDescriptor& field = *plan.field;
    if (wire != kLengthDelimited) return skip_scalar(wire, pos, end, field.full_name(), at);
    const size_t size = VELUN_TRY(length(pos, end, field.full_name(), at));
    const size_t content = pos;
    pos += size;
    if (field.is_packable()) return packed(field, content, pos, at);
    if (!parsed_ && field.type() == pb::FieldDescriptor::TYPE_STRING &&
        !base::is_valid_utf8(bytes_.substr(content, size))) {
      return base::failf("field {} at byte {} is not valid UTF-8", field.full_name(), at);
    }
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (depth + 1 > kMaxNesting) return nesting_fault(at);
      size_t inner = content;
      return fields(plan.message, inner, pos, depth + 1, 0, 0);
    }
    return {};
  }

  base::Status unknown_field(uint32_t number, uint32_t wire, size_t& pos, size_t end, int depth, size_t at) {
    const std::string name = fmt::format("{}", number);
    switch (wire) {
      case kLengthDelimited:
        pos += VELUN_TRY(length(pos, end, name, at));
        return {};
      case kStartGroup:
        if (depth + 1 > kMaxNesting) return nesting_fault(at);
        return fields(nullptr, pos, end, depth + 1, number, at);
      default:
        return skip_scalar(wire, pos, end, name, at);
    }
  }

  base::Status skip_scalar(uint32_t wire, size_t& pos, size_t end, const std::string& name, size_t at) {
    if (wire == kVarint) {
      VELUN_TRY(varint(pos, end, 10));
      return {};
    }
    const size_t width = wire == kFixed64 ? 8 : 4;
    if (end - pos < width) {
      return base::failf("truncated field {} at byte {}: needs {} bytes, {} left", name, at, width, end - pos);
    }
    pos += width;
    return {};
  }

  base::Status packed(const pb::FieldDescriptor& field, size_t pos, size_t end, size_t at) {
    const uint32_t wire = protobuf_form::wire_type_of(field.type());
    if (wire != kVarint) {
      const size_t width = wire == kFixed64 ? 8 : 4;
      if ((end - pos) % width == 0) return {};
    } else {
      bool whole = true;
      while (whole && pos < end) whole = varint(pos, end, 10).has_value();
      if (whole) return {};
    }
    return base::failf("packed field {} at byte {} ends inside a value", field.full_name(), at);
  }

  base::Result<size_t> length(size_t& pos, size_t end, const std::string& name, size_t at) {
    const uint64_t size = VELUN_TRY(varint(pos, end, 5));
    if (size > end - pos) {
      return base::failf("truncated field {} at byte {}: {} bytes declared, {} left", name, at, size, end - pos);
    }
    return static_cast<size_t>(size);
  }

  // A varint of at most `max_bytes`; bits past 64 are dropped, as the library does.
  base::Result<uint64_t> varint(size_t& pos, size_t end, size_t max_bytes) {
    const size_t at = pos;
    uint64_t value = 0;
    for (size_t i = 0; i < max_bytes; ++i) {
      if (pos == end) return base::failf("truncated varint at byte {}", at);
      const auto byte = static_cast<uint8_t>(bytes_[pos++]);
      if (i < 10) value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return base::failf("varint at byte {} is longer than {} bytes", at, max_bytes);
  }

  static base::Status nesting_fault(size_t at) {
    return base::failf("message at byte {} is nested deeper than {} levels", at, kMaxNesting);
  }

  std::string_view bytes_;
  bool parsed_;
};

base::Error wire_fault(const pb::Descriptor& message, std::string_view bytes) {
  base::Status found = WireFaultFinder(bytes, WireFaultFinder::Bytes::Refused).check(message);
  // Not expected: the finder follows the library's rules.
  if (found) return base::Error(fmt::format("malformed {}", message.full_name()));
  return std::move(found).error();
}

template <class Request>
base::Result<const pb::Message*> parse_request(std::string_view bytes, pb::Arena& arena) {
  // The library logs some refusals (invalid UTF-8) itself; here they reach
  // the caller as errors instead, and nothing is printed.
  const pb::LogSilencer silence;
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return base::failf("a body of {} bytes exceeds the protobuf limit of 2 GiB", bytes.size());
  }
  auto* request = pb::Arena::CreateMessage<Request>(&arena);
  pb::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kMaxNesting);
  // A stream may end a message early at a zero tag or an end-group tag; a
  // body must be one whole message.
  if (!request->ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return base::fail(wire_fault(*Request::descriptor(), bytes));
  }
  // The library keeps a declared field sent under another wire type as an
  // unknown field, silently losing its value, or drops it unseen with a oneof
  // arm that a later arm replaces; either way the body is refused.
  if (base::Status types = WireFaultFinder(bytes, WireFaultFinder::Bytes::Parsed).check(*Request::descriptor());
      !types) {
    return base::fail(std::move(types).error());
  }
  return request;
}

// The export request type of the payload's signal.
const pb::Descriptor& request_type(const sink::OtlpPayload& payload) {
  switch (payload.signal) {
    case sink::OtlpSignal::Traces: return *ExportTraceServiceRequest::descriptor();
    case sink::OtlpSignal::Logs: return *ExportLogsServiceRequest::descriptor();
    default: return *ExportMetricsServiceRequest::descriptor();
  }
}

// The export request of the payload's signal, in `arena`.
base::Result<const pb::Message*> parse_protobuf(const sink::OtlpPayload& payload, pb::Arena& arena) {
  const std::string_view body = payload.body_text();
  switch (payload.signal) {
    case sink::OtlpSignal::Traces:
      return base::with_context(parse_request<ExportTraceServiceRequest>(body, arena), "decode OTLP protobuf traces");
    case sink::OtlpSignal::Logs:
      return base::with_context(parse_request<ExportLogsServiceRequest>(body, arena), "decode OTLP protobuf logs");
    default:
      return base::with_context(parse_request<ExportMetricsServiceRequest>(body, arena),
                                "decode OTLP protobuf metrics");
  }
}

base::Result<Json> parse_json(std::string_view text) {
  return base::with_context(parse_json_text(text), "parse OTLP JSON");
}

}  // namespace

base::Result<Json> decode_payload(const sink::OtlpPayload& payload) {
  if (payload.encoding != sink::OtlpEncoding::Protobuf) return parse_json(payload.body_text());
  pb::Arena arena;
  const pb::Message* request = VELUN_TRY(parse_protobuf(payload, arena));
  return otlp_json_of_protobuf(*request);
}

namespace {

// decode_routed; `done` as parse_otlp_routed_by_block's.
std::expected<RoutedBatches, RoutedDecodeError> decode_routed_calling(
    const sink::OtlpPayload& payload, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent,
    const std::function<void(std::string_view part)>& done) {
  if (payload.encoding == sink::OtlpEncoding::Protobuf) {
    // Plain bytes are read as they are; the library decodes, or refuses, the rest.
    if (auto batches = parse_otlp_routed_wire(request_type(payload), payload.body_text(), default_tenant, ingest_time,
                                              session_key, agent)) {
      if (!*batches) return std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(*batches).error()});
      return std::move(**batches);
    }
    pb::Arena arena;
    base::Result<const pb::Message*> request = parse_protobuf(payload, arena);
    if (!request) return std::unexpected(RoutedDecodeError{DecodeStep::Bytes, std::move(request).error()});
    base::Result<RoutedBatches> batches =
        parse_otlp_routed_protobuf(**request, default_tenant, ingest_time, session_key, agent);
    if (!batches) return std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(batches).error()});
    return std::move(*batches);
  }
  // simdjson reads what the JSON reader reads, to the same values, except
  // that it refuses some texts the reader takes (numbers beyond 64-bit
  // integers and doubles, nesting past 1024 levels); those, and every
  // refusal with its message, go the reader's way.
  const std::string_view text = payload.body_text();
  if (check_one_json_text(text)) {
    const size_t spare = payload.body.capacity() - payload.body.size();
    const bool large = text.size() >= kReadByBlockFrom;
    std::optional<base::Result<RoutedBatches>> batches;
    if (!large) {
      batches = parse_otlp_routed_simdjson(text, default_tenant, ingest_time, session_key, agent, spare);
    } else if (const std::optional<ResourceBlocks> blocks = cut_resource_blocks(text);
               blocks && worth_reading_by_block(text, *blocks)) {
      batches = parse_otlp_routed_by_block(text, *blocks, default_tenant, ingest_time, session_key, agent, done);
    }
    if (large && !batches) {
      batches = parse_otlp_routed_simdjson_once(text, default_tenant, ingest_time, session_key, agent, spare);
    }
    if (batches) {
      if (!*batches) return std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(*batches).error()});
      return std::move(**batches);
    }
  }
  base::Result<Json> root = parse_json(text);
  if (!root) return std::unexpected(RoutedDecodeError{DecodeStep::Bytes, std::move(root).error()});
  base::Result<RoutedBatches> batches = parse_otlp_routed(*root, default_tenant, ingest_time, session_key, agent);
  if (!batches) return std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(batches).error()});
  return std::move(*batches);
}

// Hands the whole pages inside `part` back to the system; they read as zeros
// afterwards.
void drop_pages(std::string_view part) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(part.data()) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(part.data()) + part.size()) & ~(page - 1);
  // A failure leaves the pages resident, which costs only memory.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

std::expected<RoutedBatches, RoutedDecodeError> decode_routed(const sink::OtlpPayload& payload,
                                                              std::string_view default_tenant, int64_t ingest_time,
                                                              std::optional<std::string_view> session_key,
                                                              const std::optional<AgentId>& agent) {
  return decode_routed_calling(payload, default_tenant, ingest_time, session_key, agent, {});
}

std::expected<RoutedBatches, RoutedDecodeError> decode_routed_dropping_body(
    sink::OtlpPayload& payload, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent,
    const std::function<void()>& before_dropping) {
  bool ready = false;
  auto drop = [&](std::string_view part) {
    if (!std::exchange(ready, true)) before_dropping();
    drop_pages(part);
  };
  auto batches = decode_routed_calling(payload, default_tenant, ingest_time, session_key, agent, drop);
  if (!ready) before_dropping();
  payload.body = {};
  return batches;
}

void keep_freed_heap_for_reuse() {
  // The largest threshold glibc takes: buffers past it are still mapped on
  // their own, so that growing one remaps it instead of copying it into a
  // new block while the old one stays resident.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // A lower threshold gives the top back after every large decode, and the
  // next one faults it in again (a quarter slower at 16 MiB).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void share_one_heap_for_trimming() {
  // malloc_trim returns the free pages of the main heap and its top, but
  // never the tops of other threads' heaps, which only a free past the trim
  // threshold shrinks.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace velun
