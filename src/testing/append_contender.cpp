// A writer for the exactly-once tests, run as several processes at once: it
// stores the payload files through collector ingestion, in batches of
// `batch` payloads starting at payload `offset`, and offers every payload
// again with the tables it still owes until all are committed.
//
// Usage: append_contender ENDPOINT CORTEX AGENT OFFSET BATCH FILE...
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "src/ingest/ingest.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: append_contender ENDPOINT CORTEX AGENT OFFSET BATCH FILE...\n";
    return 2;
  }
  const std::string endpoint = argv[1], cortex = argv[2];
  auto agent = velun::AgentId::try_from(argv[3]);
  const size_t offset = std::stoul(argv[4]), batch = std::stoul(argv[5]);
  if (!agent || batch == 0) return 2;

  std::vector<sink::OtlpPayload> pending;
  for (int i = 6; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    sink::OtlpPayload payload;
    const std::string body = text.str();
    payload.body.assign(body.begin(), body.end());
    pending.push_back(std::move(payload));
  }
  std::rotate(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset % pending.size()), pending.end());

  auto catalog = velun::build_catalog(endpoint, "us-east-1", {"test-ak", "test-sk", std::nullopt}, cortex);
  if (!catalog) {
    std::cerr << fmt::format("{:#}\n", catalog.error());
    return 1;
  }
  velun::TableCache cache;
  for (int round = 0; round < 100 && !pending.empty(); ++round) {
    std::vector<sink::OtlpPayload> still;
    for (size_t start = 0; start < pending.size(); start += batch) {
      const size_t n = std::min(batch, pending.size() - start);
      std::span<const sink::OtlpPayload> slice(pending.data() + start, n);
      auto outcomes = velun::ingest_payloads_for_agent(**catalog, cache, *agent, "session.id", cortex, slice);
      if (!outcomes) return 1;
      for (size_t i = 0; i < n; ++i) {
        const auto& outcome = (*outcomes)[i].value;
        if (const auto* retry = std::get_if<sink::PayloadOutcome::Retry>(&outcome)) {
          sink::OtlpPayload again = slice[i];
          again.owed_tables = retry->owed_tables;
          still.push_back(std::move(again));
        } else if (!std::holds_alternative<sink::PayloadOutcome::Committed>(outcome)) {
          std::cerr << "payload quarantined\n";
          return 1;
        }
      }
    }
    pending = std::move(still);
  }
  return pending.empty() ? 0 : 1;
}
