#include "src/decode/json_blocks.h"

#include <simdjson.h>

#include <cstring>
#include <string>

#include "src/otlp/internal.h"
#include "src/otlp/json_view.h"
#include "src/otlp/walk.h"

namespace velun {
namespace {

constexpr std::array<std::string_view, 3> kResourceKeys = {"resourceSpans", "resourceLogs", "resourceMetrics"};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A block copy at least this large is let go once parsed; smaller ones keep
// their buffer for the next block.
constexpr size_t kLetGoCopyFrom = size_t{16} << 20;

// Reads the top level of a request, and nothing inside its blocks.
class BlockCutter {
 public:
  explicit BlockCutter(std::string_view text) : text_(text) {}

  std::optional<ResourceBlocks> cut() {
    ResourceBlocks blocks;
    std::array<bool, 3> seen{};
    if (!eat('{')) return std::nullopt;
    do {
      const std::optional<size_t> signal = resource_key();
      if (!signal || seen[*signal] || !eat(':') || !eat('[')) return std::nullopt;
      seen[*signal] = true;
      if (eat(']')) continue;
      do {
        const std::optional<std::string_view> block = value();
        if (!block) return std::nullopt;
        blocks[*signal].push_back(*block);
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return blocks;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  bool eat(char c) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // One of the three keys written without escapes.
  std::optional<size_t> resource_key() {
    if (!eat('"')) return std::nullopt;
    const size_t close = text_.find('"', pos_);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view key = text_.substr(pos_, close - pos_);
    pos_ = close + 1;
    for (size_t i = 0; i < kResourceKeys.size(); ++i) {
      if (key == kResourceKeys[i]) return i;
    }
    return std::nullopt;
  }

  // From pos_ to the comma or closing bracket that ends the value, without
  // the blanks around it.
  std::optional<std::string_view> value() {
    skip_space();
    const size_t start = pos_;
    size_t depth = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!skip_string()) return std::nullopt;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (pos_ == text_.size()) return std::nullopt;
    size_t end = pos_;
    while (end > start && is_json_space(text_[end - 1])) --end;
    if (end == start) return std::nullopt;
    return text_.substr(start, end - start);
  }

  // REQUIRES: pos_ at an opening quote. Leaves pos_ at its closing quote:
  // the first one after it that an even run of backslashes precedes.
  bool skip_string() {
    const char* const data = text_.data();
    for (size_t from = pos_ + 1;;) {
      const void* found = std::memchr(data + from, '"', text_.size() - from);
      if (found == nullptr) return false;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - data);
      size_t backslashes = 0;
      while (quote - backslashes > pos_ + 1 && data[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        pos_ = quote;
        return true;
      }
      from = quote + 1;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Parses one block as the whole request it would be alone, {"key":[block]},
// from a copy with simdjson's padding after it. The parsed values hold
// their own texts, so neither the block nor the copy is read afterwards.
class BlockParser {
 public:
  simdjson::simdjson_result<simdjson::dom::element> parse(size_t signal, std::string_view block) {
    text_.clear();
    text_.append("{\"").append(kResourceKeys[signal]).append("\":[").append(block).append("]}");
    const size_t size = text_.size();
    text_.resize(size + simdjson::SIMDJSON_PADDING);
    auto root = parser_.parse(text_.data(), size, false);
    // The copy of a block this large would stay beside its rows.
    if (text_.size() >= kLetGoCopyFrom) std::string().swap(text_);
    return root;
  }

 private:
  std::string text_;
  simdjson::dom::parser parser_;
};

}  // namespace

std::optional<ResourceBlocks> cut_resource_blocks(std::string_view text) { return BlockCutter(text).cut(); }

std::optional<base::Result<RoutedBatches>> parse_otlp_routed_by_block(
    std::string_view text, const ResourceBlocks& blocks, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent,
    const std::function<void(std::string_view part)>& done) {
  BlockParser parser;
  // Every block is known to be read before the walk begins, so that a text
  // the whole-text way must read prints no warnings here first.
  for (size_t signal = 0; signal < blocks.size(); ++signal) {
    for (std::string_view block : blocks[signal]) {
      if (parser.parse(signal, block).error() != simdjson::SUCCESS) return std::nullopt;
    }
  }
  // Whether the blocks come in the order they are walked, so that all the
  // text before a parsed block is parsed too.
  bool in_text_order = true;
  for (const char* end = text.data(); const std::vector<std::string_view>& list : blocks) {
    for (std::string_view block : list) {
      in_text_order = in_text_order && block.data() >= end;
      end = block.data() + block.size();
    }
  }
  // The walk of the whole text goes through the signals in this order too.
  const char* walked_to = text.data();
  ColumnsOut out;
  for (size_t signal = 0; signal < blocks.size(); ++signal) {
    for (std::string_view block : blocks[signal]) {
      simdjson::dom::element root;
      // Read before, with the parser's buffers already as large as it needs.
      if (parser.parse(signal, block).get(root) != simdjson::SUCCESS) return base::fail("parse OTLP JSON block");
      if (done) {
        const char* from = in_text_order ? walked_to : block.data();
        walked_to = block.data() + block.size();
        done(std::string_view(from, static_cast<size_t>(walked_to - from)));
      }
      if (base::Status pushed =
              walk::push_rows(out, SimdjsonView(root), default_tenant, ingest_time, session_key, agent);
          !pushed) {
        return base::fail(std::move(pushed).error());
      }
    }
  }
  return std::move(out).finish();
}

std::optional<base::Result<RoutedBatches>> parse_otlp_routed_simdjson_once(std::string_view text,
                                                                           std::string_view default_tenant,
                                                                           int64_t ingest_time,
                                                                           std::optional<std::string_view> session_key,
                                                                           const std::optional<AgentId>& agent,
                                                                           size_t readable_after) {
  simdjson::dom::parser parser;
  return parse_otlp_routed_simdjson_with(parser, text, default_tenant, ingest_time, session_key, agent,
                                         readable_after);
}

}  // namespace velun
