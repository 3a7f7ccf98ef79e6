#include "parquet/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "columnar/array.h"
#include "parquet/buffer_pool.h"
#include "parquet/codec.h"
#include "parquet/dictionary.h"
#include "parquet/encoding.h"

namespace parquet {

using columnar::Array;
using columnar::DataType;
using columnar::TypeId;

const ColumnMetrics* FileMetrics::column(int32_t field_id) const {
  for (const auto& c : columns) {
    if (c.field_id == field_id) return &c;
  }
  return nullptr;
}

namespace {

// ---- statistics ----

// Min/max of one leaf in Parquet's type-defined order; the PLAIN bytes of
// min and max are also Iceberg's single-value form for these types.
//
// Byte-array bounds keep at most kKeptBoundBytes: a bound longer than that
// is cut there and then is not written as a chunk's statistics (as Arrow's
// writer leaves out statistics past its max_statistics_size), but its first
// bytes still serve Iceberg's bounds, which are 16 characters or bytes. A
// body of megabytes in one value is so not copied three more times.
struct ValueStats {
  static constexpr size_t kKeptBoundBytes = 4096;

  PhysicalType type = PhysicalType::kInt64;
  bool has = false;
  int64_t i64_min = 0, i64_max = 0;
  double f64_min = 0, f64_max = 0;
  bool b_min = true, b_max = false;
  std::string s_min, s_max;
  uint64_t s_min_key = 0, s_max_key = 0;  // order_key of s_min and s_max
  bool s_min_cut = false, s_max_cut = false;  // longer than they are kept
  int64_t nan_count = 0;

  void update(int64_t v) {
    if (!has) {
      i64_min = i64_max = v;
      has = true;
    } else {
      i64_min = std::min(i64_min, v);
      i64_max = std::max(i64_max, v);
    }
  }
  void update(double v) {
    if (std::isnan(v)) {
      ++nan_count;
      return;
    }
    if (!has) {
      f64_min = f64_max = v;
      has = true;
    } else {
      if (v < f64_min) f64_min = v;
      if (v > f64_max) f64_max = v;
    }
  }
  void update(bool v) {
    b_min = b_min && v;
    b_max = b_max || v;
    has = true;
  }
  void update(std::string_view v) { update_bytes(v.substr(0, kKeptBoundBytes), v.size() > kKeptBoundBytes); }
  // `kept`: the first bytes of a value, all of them unless `cut`. Values
  // that share the kept bytes have bounds with those bytes either way; a
  // bound is exact only when the value ending there is among them.
  void update_bytes(std::string_view kept, bool cut) {
    const uint64_t key = order_key(kept);
    if (!has) {
      s_min.assign(kept);
      s_max.assign(kept);
      s_min_key = s_max_key = key;
      s_min_cut = s_max_cut = cut;
      has = true;
      return;
    }
    if (key < s_min_key || (key == s_min_key && kept < s_min)) {
      s_min.assign(kept);
      s_min_key = key;
      s_min_cut = cut;
    } else if (key == s_min_key && kept == s_min) {
      s_min_cut = s_min_cut && cut;
    }
    if (key > s_max_key || (key == s_max_key && kept > s_max)) {
      s_max.assign(kept);
      s_max_key = key;
      s_max_cut = cut;
    } else if (key == s_max_key && kept == s_max) {
      s_max_cut = s_max_cut || cut;
    }
  }
  // Whether the bounds are the values themselves, as chunk statistics must be.
  bool exact() const { return !s_min_cut && !s_max_cut; }
  // The first 8 bytes, zero-padded, as a big-endian number: a text whose key
  // is greater is greater, so most comparisons end at the keys.
  static uint64_t order_key(std::string_view v) {
    uint64_t key = 0;
    std::memcpy(&key, v.data(), std::min<size_t>(v.size(), 8));
    return std::byteswap(key);
  }
  void merge(const ValueStats& o) {
    nan_count += o.nan_count;
    if (!o.has) return;
    switch (type) {
      case PhysicalType::kInt64: update(o.i64_min); update(o.i64_max); break;
      case PhysicalType::kDouble: update(o.f64_min); update(o.f64_max); break;
      case PhysicalType::kBoolean: update(o.b_min); update(o.b_max); break;
      default: update_bytes(o.s_min, o.s_min_cut); update_bytes(o.s_max, o.s_max_cut); break;
    }
  }

  static std::string le64(uint64_t v) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &v, 8);
    return out;
  }
  // Plain bytes of the bounds; nullopt when nothing but nulls and NaNs was seen.
  std::optional<std::pair<std::string, std::string>> bounds() const {
    if (!has) return std::nullopt;
    switch (type) {
      case PhysicalType::kInt64:
        return std::pair(le64(static_cast<uint64_t>(i64_min)), le64(static_cast<uint64_t>(i64_max)));
      case PhysicalType::kDouble: {
        // Zero bounds are written as -0.0 and +0.0, so either zero compares inside them.
        double lo = f64_min == 0 ? -0.0 : f64_min;
        double hi = f64_max == 0 ? 0.0 : f64_max;
        return std::pair(le64(std::bit_cast<uint64_t>(lo)), le64(std::bit_cast<uint64_t>(hi)));
      }
      case PhysicalType::kBoolean:
        return std::pair(std::string(1, b_min ? '\1' : '\0'), std::string(1, b_max ? '\1' : '\0'));
      default:
        return std::pair(s_min, s_max);
    }
  }
};

// ---- leaves ----

struct LeafSpec {
  PhysicalType physical = PhysicalType::kInt64;
  int16_t max_def = 0;
  int16_t max_rep = 0;
  std::vector<std::string> path;
  std::optional<int32_t> field_id;
};

struct FileTotals {
  int64_t column_size = 0;
  int64_t value_count = 0;
  int64_t null_count = 0;
  ValueStats stats;
};

// Buffers a page is assembled and compressed in, shared by every leaf of a file
// so that a wide schema does not hold a page-sized scratch per column.
struct PageScratch {
  std::string levels, encoded, compressed, header;

  void clear() {
    for (std::string* b : {&levels, &encoded, &compressed, &header}) b->clear();
  }
  size_t capacity_bytes() const {
    return levels.capacity() + encoded.capacity() + compressed.capacity() + header.capacity();
  }
};

// What one leaf buffers of its open page and column chunk.
struct LeafBuffers {
  std::string def_runs, rep_runs;
  std::string values;            // PLAIN values of the open page
  std::vector<uint32_t> indices; // or its dictionary indices
  Dictionary dictionary{0};
  std::string dictionary_page;   // header and page, once written
  std::vector<std::string> pages;

  void clear() {
    for (std::string* b : {&def_runs, &rep_runs, &values, &dictionary_page}) b->clear();
    indices.clear();
    dictionary.clear();
    for (std::string& page : pages) page.clear();
  }
  size_t capacity_bytes() const {
    size_t n = def_runs.capacity() + rep_runs.capacity() + values.capacity() + dictionary_page.capacity() +
               indices.capacity() * sizeof(uint32_t) + dictionary.capacity_bytes();
    for (const std::string& page : pages) n += page.capacity();
    return n;
  }
};

// Buffers kept for the next file of the process; a file of a few
// hundred columns, or a few files at once, fit in them. Those of one
// column past kLargestRetainedBytes are not kept.
constexpr size_t kRetainedLeafBytes = 64 << 20;
constexpr size_t kRetainedScratchBytes = 16 << 20;
constexpr size_t kLargestRetainedBytes = 16 << 20;

// Never destroyed: writers may outlive static destruction.
BufferPool<LeafBuffers>& leaf_buffers() {
  static auto* pool = new BufferPool<LeafBuffers>(kRetainedLeafBytes, kLargestRetainedBytes);
  return *pool;
}

BufferPool<PageScratch>& page_scratch() {
  static auto* pool = new BufferPool<PageScratch>(kRetainedScratchBytes, kLargestRetainedBytes);
  return *pool;
}

// Values a column chunk's dictionary is tried on before it is kept or given
// up: at most the 20,000 rows of parquet-mr's first page by default, after
// which it makes the same decision. A chunk whose first 1024 values are all
// distinct gives it up at once: values drawn from even 100,000 distinct ones
// would almost surely have repeated by then.
constexpr int64_t kDictionaryTrialValues = 20000;
constexpr int64_t kDictionaryProbeValues = 1024;

// Encodes one leaf column and buffers its pages for the open row group.
//
// A dictionary-encoded column chunk, as written:
//
//   [PageHeader DICTIONARY_PAGE num_values = n, encoding PLAIN]
//   [the n distinct values, PLAIN, in the order first seen]        compressed
//   [PageHeader DATA_PAGE encoding RLE_DICTIONARY][levels][u8 index bit width][index runs]  compressed
//   ...
//   [PageHeader DATA_PAGE encoding PLAIN][levels][values]          after a fall-back
//
// (Where this says PLAIN of a data page, INT64 values are DELTA_BINARY_PACKED
// instead, except in a page of nulls alone.)
//
// Index runs are the RLE/bit-packed hybrid of each present value's index,
// at a bit width of at least 1 that holds n - 1. A page whose values are
// all null carries no index stream and is written PLAIN. When the first
// kDictionaryTrialValues values of a chunk (or its first page, if smaller)
// and their dictionary would not be smaller than those values in PLAIN, or
// the first kDictionaryProbeValues never repeat, the dictionary is given up
// before any page uses it and the whole chunk is PLAIN, without a
// dictionary page (values that rarely repeat). The chunk
// also falls back once the dictionary's PLAIN bytes pass
// dictionary_page_size: the pages so far keep their dictionary, written at
// that point, and the rest of the chunk is PLAIN. Every row group starts a
// new dictionary. The dictionary page comes first in the file although it is
// complete last, so the pages are kept apart and joined when the chunk is
// appended.
class LeafWriter {
 public:
  LeafWriter(LeafSpec spec, const WriterProperties& properties, Compressor& compressor, PageScratch& scratch)
      : spec_(std::move(spec)), properties_(properties), compressor_(compressor), scratch_(scratch),
        dictionary_wanted_(properties.dictionary_enabled && spec_.physical != PhysicalType::kBoolean),
        def_levels_(encoding::bit_width(static_cast<uint64_t>(spec_.max_def))),
        rep_levels_(encoding::bit_width(static_cast<uint64_t>(spec_.max_rep))),
        dictionary_on_(dictionary_wanted_),
        buf_(leaf_buffers().take(fmt::format("{}", fmt::join(spec_.path, ".")))) {
    buf_->dictionary.reset(spec_.physical == PhysicalType::kByteArray ? 0 : 8);
    chunk_stats_.type = spec_.physical;
    totals_.stats.type = spec_.physical;
  }

  const LeafSpec& spec() const { return spec_; }
  const FileTotals& totals() const { return totals_; }
  int64_t buffered_bytes() const { return chunk_bytes_ + static_cast<int64_t>(buf_->dictionary.plain().size()) + page_bytes(); }
  // Bytes of the column chunk that close_chunk described.
  int64_t chunk_bytes() const { return chunk_bytes_; }

  void level(int16_t def, int16_t rep) { levels(def, rep, 1); }
  // `n` levels alike.
  void levels(int16_t def, int16_t rep, int64_t n) {
    if (spec_.max_def > 0) def_levels_.put(static_cast<uint32_t>(def), n, buf_->def_runs);
    if (spec_.max_rep > 0) rep_levels_.put(static_cast<uint32_t>(rep), n, buf_->rep_runs);
    if (def < spec_.max_def) chunk_nulls_ += n;
    page_levels_ += n;
  }

  // The levels of a map row of `n` > 0 entries that all have values.
  void entry_levels(int64_t n) {
    def_levels_.put(static_cast<uint32_t>(spec_.max_def), n, buf_->def_runs);
    rep_levels_.put(0, 1, buf_->rep_runs);
    rep_levels_.put(1, n - 1, buf_->rep_runs);
    page_levels_ += n;
  }

  // `place` is the value's place in its map entry list (0 outside maps),
  // whose hint the dictionary tries first.
  void put(int64_t v, size_t place = 0) {
    chunk_stats_.update(v);
    put_fixed(&v, place);
  }
  void put(double v, size_t place = 0) {
    chunk_stats_.update(v);
    put_fixed(&v, place);
  }
  void put(bool v, size_t = 0) {
    if ((bool_count_ & 7) == 0) buf_->values.push_back(0);
    if (v) buf_->values.back() = static_cast<char>(buf_->values.back() | (1 << (bool_count_ & 7)));
    ++bool_count_;
    chunk_stats_.update(v);
  }
  void put(std::string_view v, size_t place = 0) {
    // A value past the dictionary's limit would end the dictionary at once:
    // before any page uses it, it ends before the value is copied in.
    if (dictionary_on_ && !dictionary_pages_ && static_cast<int64_t>(v.size()) > properties_.dictionary_page_size) {
      give_up_dictionary();
    }
    if (dictionary_on_) {
      const Dictionary::Entry e = buf_->dictionary.insert(v, hint(place));
      buf_->indices.push_back(e.index);
      indexed_plain_bytes_ += 4 + static_cast<int64_t>(v.size());
      // The distinct values have the bounds of all of them.
      if (e.added) chunk_stats_.update(v);
      return;
    }
    encoding::append_le32(buf_->values, static_cast<uint32_t>(v.size()));
    buf_->values.append(v);
    chunk_stats_.update(v);
  }
  // Many fixed-width values at once (no nulls between them).
  template <class T>
  void put_bulk(const T* values, int64_t n) {
    for (int64_t i = 0; i < n; ++i) chunk_stats_.update(values[i]);
    if (dictionary_on_) {
      for (int64_t i = 0; i < n; ++i) buf_->indices.push_back(buf_->dictionary.insert(std::bit_cast<uint64_t>(values[i]), hint(0)).index);
      indexed_plain_bytes_ += n * 8;
    } else {
      buf_->values.append(reinterpret_cast<const char*>(values), static_cast<size_t>(n) * sizeof(T));
    }
  }

  // Falls back to PLAIN when the dictionary has passed its limit and closes
  // the page when it has grown past the page size; call at row ends.
  base::Status end_rows() {
    if (dictionary_on_ && !dictionary_tried_) {
      const auto values = static_cast<int64_t>(buf_->indices.size());
      if (values >= kDictionaryTrialValues) {
        try_dictionary();
      } else if (values >= kDictionaryProbeValues && buf_->dictionary.size() == buf_->indices.size()) {
        give_up_dictionary();
      }
    }
    if (dictionary_on_ && static_cast<int64_t>(buf_->dictionary.plain().size()) > properties_.dictionary_page_size) {
      // Flushing the first page may give the dictionary up.
      VELUN_TRY(flush_page());
      if (dictionary_on_) VELUN_TRY(write_dictionary_page());
    }
    if (page_bytes() >= properties_.data_page_size || page_levels_ >= properties_.max_page_values) return flush_page();
    return {};
  }

  // Closes the row group's column chunk, which starts at file offset
  // `offset`, and describes it; append_chunk writes its bytes.
  base::Result<ColumnChunk> close_chunk(int64_t offset);
  base::Status append_chunk(OutputStream& out);

 private:
  uint32_t& hint(size_t place) { return hints_[std::min(place, hints_.size() - 1)]; }
  template <class T>
  void put_fixed(const T* v, size_t place) {
    if (dictionary_on_) {
      buf_->indices.push_back(buf_->dictionary.insert(std::bit_cast<uint64_t>(*v), hint(place)).index);
      indexed_plain_bytes_ += 8;
    } else {
      buf_->values.append(reinterpret_cast<const char*>(v), sizeof(T));
    }
  }
  // Replaces `out` with the open page's index bit width and index runs.
  void encode_indices(std::string& out) const {
    const int width = index_width();
    out.assign(1, static_cast<char>(width));
    encoding::encode_rle(buf_->indices.data(), static_cast<int64_t>(buf_->indices.size()), width, out);
  }
  // Keeps the dictionary when it and the indices so far (all in the open
  // page) are smaller than the same values in PLAIN; else turns the open
  // page PLAIN and gives the dictionary up for the rest of the chunk.
  void try_dictionary() {
    encode_indices(scratch_.encoded);
    if (static_cast<int64_t>(scratch_.encoded.size() + buf_->dictionary.plain().size()) < indexed_plain_bytes_) {
      dictionary_tried_ = true;
      return;
    }
    give_up_dictionary();
  }
  void give_up_dictionary() {
    dictionary_tried_ = true;
    for (uint32_t i : buf_->indices) buf_->values.append(buf_->dictionary.plain_value(i));
    buf_->indices.clear();
    indexed_plain_bytes_ = 0;
    buf_->dictionary.clear();
    dictionary_on_ = false;
  }
  int index_width() const { return std::max(1, encoding::bit_width(std::max<uint32_t>(buf_->dictionary.size(), 1) - 1)); }
  // Encoded bytes of the open page, indices estimated at their packed width.
  int64_t page_bytes() const {
    const int64_t values = dictionary_on_ ? static_cast<int64_t>(buf_->indices.size()) * index_width() / 8
                                          : static_cast<int64_t>(buf_->values.size());
    return values + static_cast<int64_t>(buf_->def_runs.size() + buf_->rep_runs.size()) + def_levels_.pending_size() +
           rep_levels_.pending_size();
  }
  // Appends the page's levels behind their length.
  static void append_levels(encoding::RleEncoder& levels, std::string& runs, std::string& out) {
    levels.finish(runs);
    encoding::append_le32(out, static_cast<uint32_t>(runs.size()));
    out.append(runs);
    runs.clear();
  }
  base::Status flush_page();
  base::Status write_dictionary_page();
  // Keeps `body` (levels, then values) as one page behind `header` in `page`.
  base::Status store_page(PageHeader header, std::string_view body, std::string& page);

  LeafSpec spec_;
  const WriterProperties& properties_;
  Compressor& compressor_;
  PageScratch& scratch_;
  const bool dictionary_wanted_;

  // Open page: levels, and PLAIN values or dictionary indices (in buf_).
  encoding::RleEncoder def_levels_, rep_levels_;
  int64_t indexed_plain_bytes_ = 0;  // what the indexed values take in PLAIN
  int64_t page_levels_ = 0;
  int64_t bool_count_ = 0;

  // Open column chunk. Page buffers are reused from one row group to the next.
  bool dictionary_on_;
  bool dictionary_tried_ = false;
  // The entry of the latest value at each place, tried before the hash table.
  std::array<uint32_t, 16> hints_{};
  BufferPool<LeafBuffers>::Handle buf_;
  size_t page_count_ = 0;  // pages of buf_ in use
  bool plain_pages_ = false, dictionary_pages_ = false, delta_pages_ = false;
  int64_t chunk_bytes_ = 0;
  int64_t chunk_uncompressed_ = 0;
  int64_t chunk_levels_ = 0;
  int64_t chunk_nulls_ = 0;
  ValueStats chunk_stats_;

  FileTotals totals_;
};

base::Status LeafWriter::store_page(PageHeader header, std::string_view body, std::string& page) {
  const size_t size = body.size();
  if (size > static_cast<size_t>(INT32_MAX)) {
    return base::failf("column {}: a page of {} bytes exceeds the format's 2 GiB limit", fmt::join(spec_.path, "."), size);
  }
  const bool compressed = compressor_.codec() != Codec::kUncompressed;
  if (compressed) {
    VELUN_TRY(compressor_.compress(body, scratch_.compressed));
    if (scratch_.compressed.size() > static_cast<size_t>(INT32_MAX)) {
      return base::failf("column {}: a compressed page exceeds the format's 2 GiB limit", fmt::join(spec_.path, "."));
    }
  }
  header.uncompressed_page_size = static_cast<int32_t>(size);
  header.compressed_page_size = static_cast<int32_t>(compressed ? scratch_.compressed.size() : size);
  scratch_.header.clear();
  encode_page_header(header, scratch_.header);
  page.clear();
  page.reserve(scratch_.header.size() + static_cast<size_t>(header.compressed_page_size));
  page.append(scratch_.header);
  page.append(compressed ? std::string_view(scratch_.compressed) : body);
  chunk_bytes_ += static_cast<int64_t>(page.size());
  chunk_uncompressed_ += static_cast<int64_t>(scratch_.header.size() + size);
  return {};
}

base::Status LeafWriter::flush_page() {
  if (page_levels_ == 0) return {};
  std::string& levels = scratch_.levels;
  levels.clear();
  if (spec_.max_rep > 0) append_levels(rep_levels_, buf_->rep_runs, levels);
  if (spec_.max_def > 0) append_levels(def_levels_, buf_->def_runs, levels);
  if (!buf_->indices.empty() && !dictionary_tried_) try_dictionary();
  const bool indexed = !buf_->indices.empty();
  const bool delta = !indexed && spec_.physical == PhysicalType::kInt64 && properties_.delta_int64 && !buf_->values.empty();
  std::string* values = &buf_->values;
  if (indexed) {
    encode_indices(scratch_.encoded);
    values = &scratch_.encoded;
  } else if (delta) {
    scratch_.encoded.clear();
    encoding::encode_delta_binary_packed(buf_->values, scratch_.encoded);
    values = &scratch_.encoded;
  }
  // The levels go in front of the values where they lie, which a page of one
  // large value does not then hold twice.
  values->insert(0, levels);
  PageHeader header;
  header.type = PageType::kDataPage;
  header.data_page_header = DataPageHeader{
      .num_values = static_cast<int32_t>(page_levels_),
      .encoding = indexed ? Encoding::kRleDictionary : delta ? Encoding::kDeltaBinaryPacked : Encoding::kPlain,
      .definition_level_encoding = Encoding::kRle,
      .repetition_level_encoding = Encoding::kRle,
      .statistics = std::nullopt,
  };
  if (page_count_ == buf_->pages.size()) buf_->pages.emplace_back();
  VELUN_TRY(store_page(std::move(header), *values, buf_->pages[page_count_]));
  ++page_count_;
  (indexed ? dictionary_pages_ : delta ? delta_pages_ : plain_pages_) = true;
  chunk_levels_ += page_levels_;

  buf_->values.clear();
  buf_->indices.clear();
  indexed_plain_bytes_ = 0;
  page_levels_ = 0;
  bool_count_ = 0;
  return {};
}

// Writes the dictionary of the pages so far; the rest of the chunk is PLAIN.
base::Status LeafWriter::write_dictionary_page() {
  PageHeader header;
  header.type = PageType::kDictionaryPage;
  header.dictionary_page_header = DictionaryPageHeader{
      .num_values = static_cast<int32_t>(buf_->dictionary.size()),
      .encoding = Encoding::kPlain,
      .is_sorted = std::nullopt,
  };
  VELUN_TRY(store_page(std::move(header), buf_->dictionary.plain(), buf_->dictionary_page));
  buf_->dictionary.clear();
  dictionary_on_ = false;
  return {};
}

base::Result<ColumnChunk> LeafWriter::close_chunk(int64_t offset) {
  VELUN_TRY(flush_page());
  if (dictionary_pages_ && dictionary_on_) VELUN_TRY(write_dictionary_page());
  ColumnChunk chunk;
  ColumnMetaData& m = chunk.meta_data.emplace();
  m.type = spec_.physical;
  // The dictionary page is PLAIN too.
  if (plain_pages_ || dictionary_pages_) m.encodings.push_back(Encoding::kPlain);
  m.encodings.push_back(Encoding::kRle);
  if (delta_pages_) m.encodings.push_back(Encoding::kDeltaBinaryPacked);
  if (dictionary_pages_) m.encodings.push_back(Encoding::kRleDictionary);
  m.path_in_schema = spec_.path;
  m.codec = compressor_.codec();
  m.num_values = chunk_levels_;
  m.total_uncompressed_size = chunk_uncompressed_;
  m.total_compressed_size = chunk_bytes_;
  if (dictionary_pages_) m.dictionary_page_offset = offset;
  m.data_page_offset = offset + static_cast<int64_t>(buf_->dictionary_page.size());
  chunk.file_offset = offset;
  Statistics& s = m.statistics.emplace();
  s.null_count = chunk_nulls_;
  if (auto bounds = chunk_stats_.bounds(); bounds && chunk_stats_.exact()) {
    s.min_value = std::move(bounds->first);
    s.max_value = std::move(bounds->second);
  }

  totals_.column_size += chunk_bytes_;
  totals_.value_count += chunk_levels_;
  totals_.null_count += chunk_nulls_;
  totals_.stats.merge(chunk_stats_);
  chunk_stats_ = ValueStats();
  chunk_stats_.type = spec_.physical;
  chunk_uncompressed_ = 0;
  chunk_levels_ = 0;
  chunk_nulls_ = 0;
  return chunk;
}

base::Status LeafWriter::append_chunk(OutputStream& out) {
  if (!buf_->dictionary_page.empty()) VELUN_TRY(out.append(buf_->dictionary_page));
  for (size_t i = 0; i < page_count_; ++i) VELUN_TRY(out.append(buf_->pages[i]));
  buf_->dictionary_page.clear();
  page_count_ = 0;
  plain_pages_ = dictionary_pages_ = delta_pages_ = false;
  chunk_bytes_ = 0;
  dictionary_on_ = dictionary_wanted_;
  dictionary_tried_ = false;
  return {};
}

// ---- schema ----

// Calls `fn(const ConcreteArray&)` for the leaf array types the writer supports.
template <class Fn>
base::Status visit_leaf(const Array& array, Fn&& fn) {
  switch (array.type_id()) {
    case TypeId::Boolean: return fn(static_cast<const columnar::BooleanArray&>(array));
    case TypeId::Int64: return fn(static_cast<const columnar::Int64Array&>(array));
    case TypeId::Timestamp: return fn(static_cast<const columnar::TimestampArray&>(array));
    case TypeId::Float64: return fn(static_cast<const columnar::DoubleArray&>(array));
    case TypeId::Utf8: return fn(static_cast<const columnar::StringArray&>(array));
    case TypeId::LargeUtf8: return fn(static_cast<const columnar::LargeStringArray&>(array));
    case TypeId::Binary: return fn(static_cast<const columnar::BinaryArray&>(array));
    case TypeId::LargeBinary: return fn(static_cast<const columnar::LargeBinaryArray&>(array));
    default: return base::failf("unsupported Arrow type for Parquet: {}", array.type()->to_string());
  }
}

// The schema element of a primitive leaf; fails for types the writer does not support.
base::Result<SchemaElement> leaf_element(const columnar::Field& field, Repetition repetition) {
  SchemaElement e;
  e.name = field.name();
  e.repetition = repetition;
  e.field_id = VELUN_TRY(field_id_of(field));
  const DataType& type = *field.type();
  switch (type.id()) {
    case TypeId::Boolean: e.type = PhysicalType::kBoolean; break;
    case TypeId::Int64: e.type = PhysicalType::kInt64; break;
    case TypeId::Float64: e.type = PhysicalType::kDouble; break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      e.type = PhysicalType::kByteArray;
      e.converted_type = ConvertedType::kUtf8;
      e.logical_type.kind = LogicalType::kString;
      break;
    case TypeId::Binary:
    case TypeId::LargeBinary: e.type = PhysicalType::kByteArray; break;
    case TypeId::Timestamp: {
      const auto& ts = static_cast<const columnar::TimestampType&>(type);
      e.type = PhysicalType::kInt64;
      e.logical_type.kind = LogicalType::kTimestamp;
      e.logical_type.adjusted_to_utc = !ts.timezone().empty();
      switch (ts.unit()) {
        case columnar::TimeUnit::Milli:
          e.logical_type.unit = TimeUnit::kMillis;
          if (e.logical_type.adjusted_to_utc) e.converted_type = ConvertedType::kTimestampMillis;
          break;
        case columnar::TimeUnit::Micro:
          e.logical_type.unit = TimeUnit::kMicros;
          if (e.logical_type.adjusted_to_utc) e.converted_type = ConvertedType::kTimestampMicros;
          break;
        case columnar::TimeUnit::Nano: e.logical_type.unit = TimeUnit::kNanos; break;
        case columnar::TimeUnit::Second:
          return base::failf("column {}: timestamps in seconds have no Parquet form", base::quote(field.name()));
      }
      break;
    }
    default:
      return base::failf("column {}: unsupported Arrow type for Parquet: {}", base::quote(field.name()),
                         type.to_string());
  }
  return e;
}

Repetition repetition_of(const columnar::Field& field) {
  return field.nullable() ? Repetition::kOptional : Repetition::kRequired;
}

// One top-level column: a flat leaf or a map of two leaves.
struct ColumnPlan {
  bool is_map = false;
  int16_t map_level = 0;  // definition level of an empty (non-null) map
  std::vector<LeafWriter> leaves;
};

}  // namespace

class FileWriter::Impl {
 public:
  Impl(columnar::SchemaPtr schema, WriterProperties properties, OutputStream& output,
       std::unique_ptr<Compressor> compressor)
      : schema_(std::move(schema)), properties_(std::move(properties)), output_(output),
        compressor_(std::move(compressor)) {}

  base::Status build_schema();
  base::Status write(const columnar::RecordBatch& batch);
  base::Result<FileMetrics> finish();
  void abandon() {
    if (status_) status_ = base::fail("writer was abandoned");
    columns_.clear();
  }

  int64_t bytes_written() const { return output_.position(); }
  int64_t estimated_size() const {
    int64_t n = output_.position();
    for (const auto& c : columns_) {
      for (const auto& leaf : c.leaves) n += leaf.buffered_bytes();
    }
    return n;
  }
  int64_t rows_written() const { return rows_; }
  const base::Status& status() const { return status_; }
  base::Status start() { return keep(output_.append("PAR1")); }

 private:
  base::Status keep(base::Status s) {
    if (!s && status_) status_ = s;
    return s;
  }
  base::Status write_slice(const columnar::RecordBatch& batch, int64_t offset, int64_t length);
  base::Status write_column(ColumnPlan& plan, const Array& array);
  base::Status flush_row_group();
  // Describes the open row group's column chunks at the end of the output.
  base::Status close_row_group();
  // Appends the column chunks close_row_group described, then `footer`.
  base::Status append_chunks(std::string_view footer);
  int64_t buffered_bytes() const { return estimated_size() - output_.position(); }

  columnar::SchemaPtr schema_;
  WriterProperties properties_;
  OutputStream& output_;
  std::unique_ptr<Compressor> compressor_;
  BufferPool<PageScratch>::Handle scratch_ = page_scratch().take();
  base::Status status_;
  bool finished_ = false;

  std::vector<SchemaElement> elements_;
  std::vector<ColumnPlan> columns_;
  std::vector<RowGroup> row_groups_;
  int64_t rows_ = 0;
  int64_t row_group_rows_ = 0;
};

base::Status FileWriter::Impl::build_schema() {
  SchemaElement root;
  root.name = "schema";
  root.num_children = schema_->num_fields();
  elements_.push_back(root);
  for (const auto& field : schema_->fields()) {
    ColumnPlan plan;
    const int16_t top_def = field->nullable() ? 1 : 0;
    if (field->type()->id() == TypeId::Map) {
      const auto& map = static_cast<const columnar::MapType&>(*field->type());
      if (!map.has_key_and_item()) return base::failf("map column {} must have key and value fields", base::quote(field->name()));
      SchemaElement group;
      group.name = field->name();
      group.repetition = repetition_of(*field);
      group.num_children = 1;
      group.converted_type = ConvertedType::kMap;
      group.logical_type.kind = LogicalType::kMap;
      group.field_id = VELUN_TRY(field_id_of(*field));
      SchemaElement entries;
      entries.name = map.entries_field()->name();
      entries.repetition = Repetition::kRepeated;
      entries.num_children = 2;
      SchemaElement key = VELUN_TRY(leaf_element(*map.key_field(), Repetition::kRequired));
      SchemaElement value = VELUN_TRY(leaf_element(*map.item_field(), repetition_of(*map.item_field())));
      const std::vector<std::string> prefix = {field->name(), entries.name};
      plan.is_map = true;
      plan.map_level = top_def;
      const auto entry_def = static_cast<int16_t>(top_def + 1);
      plan.leaves.emplace_back(LeafSpec{*key.type, entry_def, 1, {prefix[0], prefix[1], key.name}, key.field_id},
                               properties_, *compressor_, *scratch_);
      plan.leaves.emplace_back(
          LeafSpec{*value.type, static_cast<int16_t>(entry_def + (map.item_field()->nullable() ? 1 : 0)), 1,
                   {prefix[0], prefix[1], value.name}, value.field_id},
          properties_, *compressor_, *scratch_);
      elements_.insert(elements_.end(), {group, entries, key, value});
    } else {
      SchemaElement leaf = VELUN_TRY(leaf_element(*field, repetition_of(*field)));
      plan.leaves.emplace_back(LeafSpec{*leaf.type, top_def, 0, {field->name()}, leaf.field_id}, properties_,
                               *compressor_, *scratch_);
      elements_.push_back(leaf);
    }
    columns_.push_back(std::move(plan));
  }
  return {};
}

base::Status FileWriter::Impl::write(const columnar::RecordBatch& batch) {
  if (!status_) return status_;
  if (finished_) return base::fail("write after finish");
  if (batch.num_columns() != schema_->num_fields()) {
    return keep(base::failf("batch has {} columns, the file {}", batch.num_columns(), schema_->num_fields()));
  }
  for (int i = 0; i < batch.num_columns(); ++i) {
    const columnar::Field& field = *schema_->field(i);
    if (!columnar::type_equals_ignoring_nested_names(*batch.column(i)->type(), *field.type())) {
      return keep(base::failf("column {} is {}, the file's schema says {}", base::quote(field.name()),
                              batch.column(i)->type()->to_string(), field.type()->to_string()));
    }
    if (!field.nullable() && batch.column(i)->null_count() != 0) {
      return keep(base::failf("required column {} holds nulls", base::quote(field.name())));
    }
  }
  // Slices bound how far a row group can overshoot its size before the check.
  constexpr int64_t kSliceRows = 8192;
  int64_t offset = 0;
  while (offset < batch.num_rows()) {
    int64_t take = std::min<int64_t>({batch.num_rows() - offset, properties_.max_row_group_rows - row_group_rows_, kSliceRows});
    VELUN_TRY(keep(write_slice(batch, offset, take)));
    offset += take;
    if (row_group_rows_ >= properties_.max_row_group_rows || buffered_bytes() >= properties_.row_group_size) {
      VELUN_TRY(keep(flush_row_group()));
    }
  }
  return {};
}

base::Status FileWriter::Impl::write_slice(const columnar::RecordBatch& batch, int64_t offset, int64_t length) {
  for (size_t c = 0; c < columns_.size(); ++c) {
    columnar::ArrayPtr slice = batch.column(static_cast<int>(c))->slice(offset, length);
    VELUN_TRY(write_column(columns_[c], *slice));
  }
  row_group_rows_ += length;
  rows_ += length;
  return {};
}

namespace {

// A page-size check follows at most kCheckRows rows, fewer once their values
// pass kCheckBytes, so that a page outgrows its size by little.
constexpr int64_t kCheckRows = 1024;
constexpr int64_t kCheckBytes = 64 << 10;

// Value bytes of the values [from, to) of an array.
template <class A>
int64_t value_bytes(const A& array, int64_t from, int64_t to) {
  if constexpr (requires { array.raw_value_offsets(); }) {
    return static_cast<int64_t>(array.raw_value_offsets()[to] - array.raw_value_offsets()[from]);
  } else if constexpr (std::is_same_v<A, columnar::BooleanArray>) {
    return (to - from) / 8;
  } else {
    return (to - from) * 8;
  }
}

// The end of the rows from `start` (of `length`) that the next check follows;
// `bytes_to(end)` is what the rows [start, end) hold.
template <class Bytes>
int64_t check_end(int64_t start, int64_t length, Bytes&& bytes_to) {
  int64_t end = std::min(length, start + kCheckRows);
  if (bytes_to(end) <= kCheckBytes) return end;
  // The last end past start whose rows stay within the bytes, at least one row.
  int64_t lo = start + 1;
  while (lo < end) {
    const int64_t mid = lo + (end - lo + 1) / 2;
    if (bytes_to(mid) <= kCheckBytes) {
      lo = mid;
    } else {
      end = mid - 1;
    }
  }
  return lo;
}

template <class A>
base::Status write_flat(LeafWriter& leaf, const A& array) {
  constexpr bool kFixed = std::is_same_v<A, columnar::Int64Array> || std::is_same_v<A, columnar::TimestampArray> ||
                          std::is_same_v<A, columnar::DoubleArray>;
  const int64_t n = array.length();
  for (int64_t start = 0; start < n;) {
    const int64_t end = check_end(start, n, [&](int64_t e) { return value_bytes(array, start, e); });
    if (array.null_count() == 0) {
      leaf.levels(leaf.spec().max_def, 0, end - start);
      if constexpr (kFixed) {
        leaf.put_bulk(array.raw_values() + start, end - start);
      } else {
        for (int64_t i = start; i < end; ++i) leaf.put(array.value(i));
      }
    } else {
      for (int64_t i = start; i < end; ++i) {
        if (array.is_null(i)) {
          leaf.level(0, 0);
        } else {
          leaf.level(1, 0);
          leaf.put(array.value(i));
        }
      }
    }
    VELUN_TRY(leaf.end_rows());
    start = end;
  }
  return {};
}

// One leaf of a map column: the keys (`is_key`) or the items of each row.
template <class A>
base::Status write_map_leaf(LeafWriter& leaf, const columnar::MapArray& map, const A& child, int16_t map_level, bool is_key) {
  const auto entry_def = static_cast<int16_t>(map_level + 1);
  const int16_t max_def = leaf.spec().max_def;
  const bool null_items = !is_key && child.null_count() != 0;
  const int32_t* offsets = map.raw_value_offsets();
  const int64_t n = map.length();
  for (int64_t row = 0; row < n;) {
    const int64_t start = row;
    const int64_t end = check_end(start, n, [&](int64_t e) {
      return value_bytes(child, offsets[start], offsets[e]) + (offsets[e] - offsets[start]);
    });
    for (; row < end; ++row) {
      const int32_t first = offsets[row], last = offsets[row + 1];
      if (map.is_null(row)) {
        leaf.level(0, 0);
      } else if (first == last) {
        leaf.level(map_level, 0);
      } else if (!null_items) {
        leaf.entry_levels(last - first);
        for (int32_t j = first; j < last; ++j) leaf.put(child.value(j), static_cast<size_t>(j - first));
      } else {
        for (int32_t j = first; j < last; ++j) {
          const auto rep = static_cast<int16_t>(j == first ? 0 : 1);
          if (child.is_null(j)) {
            leaf.level(entry_def, rep);
          } else {
            leaf.level(max_def, rep);
            leaf.put(child.value(j), static_cast<size_t>(j - first));
          }
        }
      }
    }
    VELUN_TRY(leaf.end_rows());
  }
  return {};
}

}  // namespace

base::Status FileWriter::Impl::write_column(ColumnPlan& plan, const Array& array) {
  if (!plan.is_map) {
    return visit_leaf(array, [&](const auto& typed) { return write_flat(plan.leaves[0], typed); });
  }
  const auto& map = static_cast<const columnar::MapArray&>(array);
  const Array& keys = *map.keys();
  if (keys.null_count() != 0) {
    // Only entries of valid rows are written; a null key among them has no Parquet form.
    const int32_t* offsets = map.raw_value_offsets();
    for (int64_t row = 0; row < map.length(); ++row) {
      if (map.is_null(row)) continue;
      for (int32_t j = offsets[row]; j < offsets[row + 1]; ++j) {
        if (keys.is_null(j)) return base::failf("map column {} has a null key", fmt::join(plan.leaves[0].spec().path, "."));
      }
    }
  }
  VELUN_TRY(visit_leaf(*map.keys(), [&](const auto& typed) {
    return write_map_leaf(plan.leaves[0], map, typed, plan.map_level, true);
  }));
  return visit_leaf(*map.items(), [&](const auto& typed) {
    return write_map_leaf(plan.leaves[1], map, typed, plan.map_level, false);
  });
}

base::Status FileWriter::Impl::flush_row_group() {
  if (row_group_rows_ == 0) return {};
  VELUN_TRY(close_row_group());
  return append_chunks({});
}

base::Status FileWriter::Impl::close_row_group() {
  RowGroup rg;
  rg.num_rows = row_group_rows_;
  rg.file_offset = output_.position();
  rg.ordinal = static_cast<int16_t>(std::min<size_t>(row_groups_.size(), INT16_MAX));
  int64_t offset = output_.position();
  for (auto& plan : columns_) {
    for (auto& leaf : plan.leaves) {
      ColumnChunk chunk = VELUN_TRY(leaf.close_chunk(offset));
      offset += leaf.chunk_bytes();
      rg.total_byte_size += chunk.meta_data->total_uncompressed_size;
      rg.columns.push_back(std::move(chunk));
    }
  }
  rg.total_compressed_size = offset - output_.position();
  row_groups_.push_back(std::move(rg));
  row_group_rows_ = 0;
  return {};
}

base::Status FileWriter::Impl::append_chunks(std::string_view footer) {
  int64_t bytes = static_cast<int64_t>(footer.size());
  for (const auto& plan : columns_) {
    for (const auto& leaf : plan.leaves) bytes += leaf.chunk_bytes();
  }
  output_.reserve(bytes);
  for (auto& plan : columns_) {
    for (auto& leaf : plan.leaves) VELUN_TRY(leaf.append_chunk(output_));
  }
  return output_.append(footer);
}

base::Result<FileMetrics> FileWriter::Impl::finish() {
  if (!status_) return std::unexpected(status_.error());
  if (finished_) return base::fail("finish called twice");
  // The last row group is described first, so that it and the footer reach
  // the output in one reserved run.
  if (row_group_rows_ > 0) VELUN_TRY(keep(close_row_group()));
  finished_ = true;

  FileMetaData meta;
  meta.version = 2;
  meta.schema = elements_;
  meta.num_rows = rows_;
  meta.row_groups = std::move(row_groups_);
  for (const auto& [k, v] : schema_->metadata().entries()) meta.key_value_metadata.push_back({k, v});
  for (const auto& [k, v] : properties_.key_value_metadata) meta.key_value_metadata.push_back({k, v});
  meta.created_by = properties_.created_by;
  FileMetrics metrics;
  for (const auto& rg : meta.row_groups) metrics.row_group_offsets.push_back(*rg.file_offset);
  for (const auto& plan : columns_) {
    for (const auto& leaf : plan.leaves) {
      meta.column_orders.push_back(true);
      if (!leaf.spec().field_id) continue;
      const FileTotals& t = leaf.totals();
      ColumnMetrics& c = metrics.columns.emplace_back();
      c.field_id = *leaf.spec().field_id;
      c.path = leaf.spec().path;
      c.column_size = t.column_size;
      c.value_count = t.value_count;
      c.null_count = t.null_count;
      if (leaf.spec().physical == PhysicalType::kDouble) c.nan_count = t.stats.nan_count;
      if (leaf.spec().max_rep == 0) {
        if (auto bounds = t.stats.bounds()) {
          c.lower_bound = std::move(bounds->first);
          c.upper_bound = std::move(bounds->second);
        }
      }
    }
  }
  std::string footer;
  encode_file_metadata(meta, footer);
  encoding::append_le32(footer, static_cast<uint32_t>(footer.size()));
  footer.append("PAR1");
  VELUN_TRY(keep(append_chunks(footer)));
  metrics.record_count = rows_;
  metrics.file_size = output_.position();
  return metrics;
}

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::~FileWriter() = default;

base::Result<std::unique_ptr<FileWriter>> FileWriter::open(columnar::SchemaPtr schema, WriterProperties properties,
                                                           OutputStream& output) {
  if (properties.data_page_size <= 0 || properties.max_page_values <= 0 || properties.row_group_size <= 0 ||
      properties.max_row_group_rows <= 0 || properties.dictionary_page_size <= 0) {
    return base::fail("page, dictionary and row group sizes must be positive");
  }
  auto compressor = VELUN_TRY(Compressor::make(properties.codec, properties.compression_level));
  auto impl = std::make_unique<Impl>(std::move(schema), std::move(properties), output, std::move(compressor));
  VELUN_TRY(impl->build_schema());
  VELUN_TRY(impl->start());
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

base::Status FileWriter::write(const columnar::RecordBatch& batch) { return impl_->write(batch); }
base::Result<FileMetrics> FileWriter::finish() { return impl_->finish(); }
void FileWriter::abandon() { impl_->abandon(); }
int64_t FileWriter::bytes_written() const { return impl_->bytes_written(); }
int64_t FileWriter::estimated_size() const { return impl_->estimated_size(); }
int64_t FileWriter::rows_written() const { return impl_->rows_written(); }
const base::Status& FileWriter::status() const { return impl_->status(); }

}  // namespace parquet
