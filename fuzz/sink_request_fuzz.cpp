// Serves one connection whose bytes are the input (after a first byte that
// sets how the input is split into reads). Whatever arrives, the replies must
// be a sequence of the receiver's fixed replies, and the buffer must stay
// within its bounds.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sink/buffer.h"
#include "sink/http_request.h"
#include "sink/memory_stream.h"
#include "sink/receiver.h"

namespace {

constexpr uint64_t kBound = 1 << 16;
constexpr uint64_t kCount = 16;

bool is_reply_sequence(std::string_view out) {
  using sink::Reply;
  constexpr std::array replies = {Reply::Ok,
                                  Reply::OkProtobuf,
                                  Reply::BadRequest,
                                  Reply::Forbidden,
                                  Reply::NotFound,
                                  Reply::MethodNotAllowed,
                                  Reply::PayloadTooLarge,
                                  Reply::UnsupportedMediaType,
                                  Reply::ServiceUnavailable};
  while (!out.empty()) {
    // An interim reply only ever comes before a final one.
    if (out.starts_with(sink::kContinueReply)) {
      out.remove_prefix(sink::kContinueReply.size());
      if (out.empty()) return false;
    }
    bool matched = false;
    for (Reply reply : replies) {
      for (bool keep_alive : {true, false}) {
        const std::string_view bytes = sink::reply_bytes(reply, keep_alive);
        if (!matched && out.starts_with(bytes)) {
          out.remove_prefix(bytes.size());
          matched = true;
        }
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  sink::MemoryStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1), {piece});
  sink::Shared shared(kBound, kCount, kBound);
  std::atomic<bool> stop{false};
  sink::serve_connection(stream, shared, stop, sink::ReceiverTimings{}, std::chrono::steady_clock::now(),
                         [] { return false; });
  if (!is_reply_sequence(stream.output())) std::abort();
  const sink::PendingCounts pending = shared.pending();
  if (pending.queued_payloads > kCount || pending.queued_bytes > kBound) std::abort();
  return 0;
}
