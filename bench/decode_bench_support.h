// Shared pieces of the decoding benchmarks: the peak memory one decode adds.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "columnar/array.h"
#include "src/otlp/otlp.h"

namespace bench_support {

// The bytes of the buffers of an array of a type the decoders make.
inline int64_t array_bytes(const columnar::Array& array) {
  auto size = [](const columnar::BufferPtr& buffer) { return buffer ? buffer->size() : 0; };
  int64_t bytes = size(array.null_bitmap());
  if (const auto* a = dynamic_cast<const columnar::StringArray*>(&array)) {
    return bytes + size(a->value_offsets()) + size(a->value_data());
  }
  if (const auto* a = dynamic_cast<const columnar::Int64Array*>(&array)) return bytes + size(a->values());
  if (const auto* a = dynamic_cast<const columnar::TimestampArray*>(&array)) return bytes + size(a->values());
  if (const auto* a = dynamic_cast<const columnar::DoubleArray*>(&array)) return bytes + size(a->values());
  if (const auto* a = dynamic_cast<const columnar::BooleanArray*>(&array)) return bytes + size(a->values());
  if (const auto* a = dynamic_cast<const columnar::ListArray*>(&array)) {
    return bytes + size(a->value_offsets()) + array_bytes(*a->values());
  }
  if (const auto* a = dynamic_cast<const columnar::StructArray*>(&array)) {
    for (const columnar::ArrayPtr& field : a->fields()) bytes += array_bytes(*field);
  }
  return bytes;
}

// The bytes of the columns of every batch: the least any decode into them holds.
inline int64_t batches_bytes(const velun::RoutedBatches& batches) {
  int64_t bytes = 0;
  for (const auto& [agent, tables] : batches) {
    for (const auto& [table, batch] : tables) {
      for (int i = 0; i < batch->num_columns(); ++i) bytes += array_bytes(*batch->column(i));
    }
  }
  return bytes;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline int64_t proc_status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The resident memory `call` adds at its peak, in bytes, or -1. Measured in a
// forked child, so that the benchmark's own heap stays as it was: the child
// returns its free heap to the system, resets the peak counter and makes the
// call once.
template <class Call>
int64_t peak_memory_added(Call call) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const int64_t before = proc_status_kb("VmRSS");
    call();
    const int64_t peak = proc_status_kb("VmHWM");
    const int64_t added = before < 0 || peak < 0 ? -1 : (peak - before) * 1024;
    (void)!write(pipe_fds[1], &added, sizeof added);
    _exit(0);
  }
  close(pipe_fds[1]);
  int64_t added = -1;
  if (pid < 0 || read(pipe_fds[0], &added, sizeof added) != sizeof added) added = -1;
  close(pipe_fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return added;
}

}  // namespace bench_support
