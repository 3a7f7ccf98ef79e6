#include "iceberg/snapshot.h"

#include "base/text.h"
#include "iceberg/error.h"

namespace iceberg {

SummaryProperties::SummaryProperties(Map entries)
    : entries_(entries.empty() ? nullptr : std::make_shared<Map>(std::move(entries))) {}

const SummaryProperties::Map& SummaryProperties::map() const {
  static const Map kNone;
  return entries_ ? *entries_ : kNone;
}

SummaryProperties::Map& SummaryProperties::edit() {
  // A map no copy holds is changed in place.
  if (!entries_) entries_ = std::make_shared<Map>();
  else if (entries_.use_count() > 1) entries_ = std::make_shared<Map>(*entries_);
  return *entries_;
}

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::Append: return "append";
    case Operation::Replace: return "replace";
    case Operation::Overwrite: return "overwrite";
    case Operation::Delete: return "delete";
  }
  return "append";
}

base::Result<Operation> parse_operation(std::string_view text) {
  for (Operation op : {Operation::Append, Operation::Replace, Operation::Overwrite, Operation::Delete}) {
    if (text == operation_name(op)) return op;
  }
  return failf(ErrorKind::DataInvalid, "unknown snapshot operation {}", base::quote(text));
}

std::string_view ref_type_name(SnapshotRefType type) { return type == SnapshotRefType::Branch ? "branch" : "tag"; }

base::Result<SnapshotRefType> parse_ref_type(std::string_view text) {
  if (text == "branch") return SnapshotRefType::Branch;
  if (text == "tag") return SnapshotRefType::Tag;
  return failf(ErrorKind::DataInvalid, "unknown snapshot reference type {}", base::quote(text));
}

}  // namespace iceberg
