// Provisioning of an agent's namespace and tables.
#include <fmt/format.h>

#include "base/text.h"
#include "iceberg/error.h"
#include "src/zuk/zuk.h"

namespace velun {
namespace {

using iceberg::ErrorKind;

// Wraps the name as a namespace of exactly one level; an error from Namespace::make is returned as
// is.
base::Result<iceberg::Namespace> one_level(std::string_view ns) { return iceberg::Namespace::make({std::string(ns)}); }

// One creation through try_create_table, telling a request that could not be
// built (nothing was asked of the catalog) from the catalog's answer.
struct CreateAttempt {
  // The catalog's table, or an error that came either from the catalog or from building the
  // request.
  base::Result<iceberg::Table> result;
  // False only when the result is an error and the latest request build failed, so no create was
  // sent for that build.
  bool answered = true;
};

// try_create_table may call the builder twice: the second time is after the catalog refuses the
// format-version property. The flag records only the latest build. So if the first build succeeds,
// the catalog refuses the format version and the rebuild fails, the attempt counts as unanswered
// and the build error is returned.
CreateAttempt create_once(iceberg::Catalog& catalog, const iceberg::Namespace& ns, const iceberg::Schema& expected,
                          const CreationFromSchema& creation) {
  bool last_build_failed = false;
  auto result = try_create_table(catalog, ns, [&] {
    auto request = creation(expected);
    last_build_failed = !request.has_value();
    return request;
  });
  // A success is always an answer; an error is the catalog's unless the latest build failed.
  const bool answered = result.has_value() || !last_build_failed;
  return {std::move(result), answered};
}

// The table as it stands, or as created when the catalog has none.
base::Result<iceberg::Table> load_or_create(iceberg::Catalog& catalog, const iceberg::TableIdentifier& id,
                                            const iceberg::Schema& expected, const CreationFromSchema& creation) {
  auto loaded = catalog.load_table(id);
  // Only a missing table leads to creation; any other load error, such as a 500, is returned
  // unchanged.
  if (loaded || !iceberg::has_kind(loaded.error(), ErrorKind::TableNotFound)) return loaded;

  CreateAttempt created = create_once(catalog, id.namespace_(), expected, creation);
  // A created table, or a build error, is returned without classification, so a builder's
  // DataInvalid gets no "create table" prefix and is not made deterministic.
  if (created.result || !created.answered) return std::move(created.result);
  const base::Error conflict = std::move(created.result).error();
  // Errors other than a conflict pass through classify_create_table_error: DataInvalid becomes a
  // deterministic error prefixed "create table <id>:", and anything else is returned unchanged.
  if (!iceberg::has_kind(conflict, ErrorKind::TableAlreadyExists)) {
    return base::fail(classify_create_table_error(id, conflict));
  }

  // Someone else made it in between, or the catalog lists a table it cannot load.
  auto reloaded = catalog.load_table(id);
  // The reloaded table is returned as found. provision_table then checks it against the contract,
  // so a conflicting table of another contract is reported, not replaced.
  if (reloaded) return reloaded;
  if (!iceberg::has_kind(reloaded.error(), ErrorKind::TableNotFound)) {
    // The reload error is reported with the create conflict attached as context.
    return base::fail(std::move(reloaded).error().context(fmt::format("create table {}: {:#}", id, conflict)));
  }
  // The catalog said the table exists, yet loading says it does not. The listing is dropped and
  // one more create is made; a failing drop stops here with that context.
  VELUN_TRY_CTX(fmt::format("drop stale table {} after create conflict", id), catalog.drop_table(id));
  CreateAttempt recreated = create_once(catalog, id.namespace_(), expected, creation);
  if (recreated.result || !recreated.answered) return std::move(recreated.result);
  // There is no third attempt. A second conflict is returned as TableAlreadyExists unchanged,
  // while DataInvalid is made deterministic.
  return base::fail(classify_create_table_error(id, recreated.result.error()));
}

}  // namespace

// Steps run in a fixed order and stop at the first failure: the namespace and its ownership, each
// table of OTEL_TABLES in order, the quarantine table, then a preflight that loads and checks
// every table again.
base::Status provision_otel_tables(iceberg::Catalog& catalog, const AgentId& agent) {
  // The namespace name is derived from the agent id by AgentNamespace.
  const std::string ns = AgentNamespace::from(agent).name();
  VELUN_TRY(provision_otel_namespace(catalog, ns, agent));
  for (std::string_view table : OTEL_TABLES) VELUN_TRY(provision_otel_table(catalog, ns, table));
  VELUN_TRY(provision_quarantine_table(catalog, ns));
  return preflight_otel_tables(catalog, ns);
}

base::Status provision_otel_namespace(iceberg::Catalog& catalog, std::string_view ns, const AgentId& agent) {
  const iceberg::Namespace id = VELUN_TRY(one_level(ns));
  // A failing existence check is returned as is. A new namespace records the agent as owner under
  // kOwnerProperty.
  if (!VELUN_TRY(catalog.namespace_exists(id))) {
    auto created = catalog.create_namespace(id, {{std::string(kOwnerProperty), agent.as_str()}});
    // A namespace that appeared between the check and the create is accepted here; whose it is
    // gets decided by the validation below.
    if (!created && !iceberg::has_kind(created.error(), ErrorKind::NamespaceAlreadyExists)) {
      return base::fail(std::move(created).error());
    }
  }
  // Ownership is checked both for a namespace created just now and for one that already existed.
  return validate_otel_namespace(catalog, ns, agent);
}

// Loads the namespace and requires its owner property to equal the agent id exactly, case
// included. Both refusals are deterministic errors; a failing load gets the context "load
// namespace <ns>".
base::Status validate_otel_namespace(iceberg::Catalog& catalog, std::string_view ns, const AgentId& agent) {
  const iceberg::Namespace id = VELUN_TRY(one_level(ns));
  const iceberg::NamespaceInfo info = VELUN_TRY_CTX(fmt::format("load namespace {}", ns), catalog.get_namespace(id));
  const auto owner = info.properties.find(std::string(kOwnerProperty));
  if (owner == info.properties.end()) {
    return base::fail(deterministic_ingest_error(
        fmt::format("namespace {} has no {} ownership metadata", base::quote(ns), base::quote(kOwnerProperty))));
  }
  if (owner->second != agent.as_str()) {
    return base::fail(deterministic_ingest_error(fmt::format("namespace {} belongs to velun.agent.id {}, not {}",
                                                             base::quote(ns), base::quote(owner->second),
                                                             base::quote(agent.as_str()))));
  }
  return {};
}

base::Result<iceberg::Table> provision_otel_table(iceberg::Catalog& catalog, std::string_view ns,
                                                  std::string_view table) {
  // An unknown table name fails here, before any catalog request.
  const iceberg::Schema expected = VELUN_TRY(otel_table_schema(table));
  return provision_table(
      catalog, ns, table, expected,
      [table](iceberg::Schema schema) { return otel_table_creation(table, std::move(schema)); },
      [table](const iceberg::TableMetadata& metadata, const iceberg::Schema& schema) {
        // OTEL tables are checked as partitioned by day(event_time) under the name event_day.
        return validate_table_contract(metadata, table, schema, col::event_time, "event_day");
      });
}

base::Result<iceberg::Table> provision_quarantine_table(iceberg::Catalog& catalog, std::string_view ns) {
  const iceberg::Schema expected = VELUN_TRY(quarantine_table_schema());
  return provision_table(catalog, ns, OTEL_QUARANTINE, expected, quarantine_table_creation,
                         [](const iceberg::TableMetadata& metadata, const iceberg::Schema&) {
                           // The passed schema is ignored; the quarantine check loads the
                           // quarantine schema itself.
                           return validate_quarantine_table_contract(metadata);
                         });
}

// Every table is checked against the contract, whether it was found or created just now. The check
// uses the metadata the catalog returned, so no extra load is needed. A contract failure carries
// the context "validate table <id>", and a created table that fails the check is left in place.
base::Result<iceberg::Table> provision_table(iceberg::Catalog& catalog, std::string_view ns, std::string_view table,
                                             const iceberg::Schema& expected, const CreationFromSchema& creation,
                                             const TableContractCheck& check) {
  const iceberg::Namespace namespace_ = VELUN_TRY(one_level(ns));
  const iceberg::TableIdentifier id = VELUN_TRY(iceberg::TableIdentifier::make(namespace_, std::string(table)));
  iceberg::Table found = VELUN_TRY(load_or_create(catalog, id, expected, creation));
  VELUN_TRY_CTX(fmt::format("validate table {}", id), check(found.meta(), expected));
  return found;
}

}  // namespace velun
