#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

void write_stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace base
