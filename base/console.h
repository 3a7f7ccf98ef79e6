// Lines for standard error, written whole.
#pragma once

#include <string_view>

namespace base {

// Writes `line` and a line feed with one write, so that lines of concurrent
// threads or processes sharing the stream never interleave mid-line.
void write_stderr_line(std::string_view line);

}  // namespace base
