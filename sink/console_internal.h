// Standard-error lines of the sink, each written whole with one write.
#pragma once

#include <string_view>

namespace sink {

void write_stderr_line(std::string_view line);

}  // namespace sink
