// Arbitrary bytes as a Parquet file: open it, read every row group whole and
// in small batches through small ranges, consult the statistics. Nothing may
// crash or allocate beyond the limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "parquet/io.h"
#include "parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parquet::ReaderOptions options;
  options.max_page_bytes = 1 << 22;
  options.max_page_values = 1 << 16;
  options.max_row_group_rows = 1 << 16;
  options.max_footer_bytes = 1 << 20;
  auto file = std::make_shared<parquet::BufferFile>(std::string(reinterpret_cast<const char*>(data), size));
  auto reader = parquet::FileReader::open(file, options);
  if (!reader) return 0;
  for (int rg = 0; rg < (*reader)->num_row_groups() && rg < 16; ++rg) {
    (void)(*reader)->row_group_might_contain(rg, 1, int64_t{0});
    (void)(*reader)->row_group_might_contain(rg, 1, std::string("x"));
    (void)(*reader)->read_row_group(rg);
    auto batches = (*reader)->read_row_group_batches(rg, (*reader)->schema(), {3, 16, 256});
    while (batches) {
      auto batch = (*batches)->next();
      if (!batch || !*batch) break;
    }
  }
  return 0;
}
