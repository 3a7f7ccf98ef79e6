// The capture descriptors of an agent record: which attribute key carries
// each captured field, descriptor by descriptor.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sink {

// The "capture_descriptors" object: a required "v" (0..=65535) and, as every
// other member, one descriptor mapping field names to attribute keys.
struct CaptureDescriptors {
  uint16_t v = 0;
  // Descriptor name -> field name -> attribute key, both in byte order.
  std::map<std::string, std::map<std::string, std::string>> descriptors;

  // Reads the object; a failure carries the reader's message, such as
  // "missing field `v`" or "invalid type: string \"x\", expected a map".
  static base::Result<CaptureDescriptors> from_json(const nlohmann::json& json);

  bool operator==(const CaptureDescriptors&) const = default;
};

}  // namespace sink
