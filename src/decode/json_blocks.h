// A large OTLP/JSON export request read one resource block at a time, so
// that the parser holds one block and never the whole text. Internal to
// decode; apart for its tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "src/otlp/otlp.h"

namespace velun {

// The blocks of each of resourceSpans, resourceLogs and resourceMetrics, in
// that order, each as its text in the request.
using ResourceBlocks = std::array<std::vector<std::string_view>, 3>;

// The blocks of a text that is one object whose members are only those three
// keys, each at most once, each an array; none for any other text. A block
// ends at the first comma or closing bracket outside strings and brackets;
// whether it is JSON is left to its parse.
std::optional<ResourceBlocks> cut_resource_blocks(std::string_view text);

// parse_otlp_routed_simdjson of the text, block by block, given its blocks:
// the same rows, and the same error or warnings. None when simdjson refuses
// a block; then nothing has been walked or printed. `done`, if given, is
// called as each block's walk begins with a part of the text that is not
// read again: the block, and the bytes before it back to the previous block
// when the signals come in the order they are walked.
std::optional<base::Result<RoutedBatches>> parse_otlp_routed_by_block(
    std::string_view text, const ResourceBlocks& blocks, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent,
    const std::function<void(std::string_view part)>& done = {});

// parse_otlp_routed_simdjson with a parser of its own, let go on return, in
// place of the thread's kept one, which a text this large would grow or
// leave holding its buffers, parsed or refused. `readable_after` as there.
std::optional<base::Result<RoutedBatches>> parse_otlp_routed_simdjson_once(std::string_view text,
                                                                           std::string_view default_tenant,
                                                                           int64_t ingest_time,
                                                                           std::optional<std::string_view> session_key,
                                                                           const std::optional<AgentId>& agent,
                                                                           size_t readable_after);

}  // namespace velun
