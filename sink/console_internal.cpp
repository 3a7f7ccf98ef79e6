#include "sink/console_internal.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace sink {

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace sink
