/*
 * Reads a Parquet file into columnar arrays and record batches. Opening checks the magic bytes at
 * both ends, decodes the footer and rebuilds the schema tree with each node's maximum definition
 * and repetition levels. From that tree it picks the top-level columns it can represent
 * (primitives, and maps with a required key and a value leaf) and gives each a default columnar
 * type. Reading a row group opens a ChunkCursor per leaf chunk; the cursor reads the file in
 * growing windows and decodes pages into pending LeafData, from which each batch takes its levels
 * and assembles arrays. might_contain answers from footer statistics alone, without reading pages.
 */
#include "parquet/reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "columnar/array.h"
#include "parquet/codec.h"
#include "parquet/encoding.h"
#include "parquet/field_id.h"

namespace parquet {

using columnar::ArrayPtr;
using columnar::Buffer;
using columnar::BufferPtr;
using columnar::DataTypePtr;
using columnar::TypeId;

namespace {

// Caps the recursion of SchemaBuilder::add; the root is depth 0, so a leaf may sit at most 64
// levels below it before the schema is rejected.
constexpr int kMaxSchemaDepth = 64;

// Names a physical type for error messages; the text after the switch covers enum values outside
// the eight listed.
std::string_view physical_name(PhysicalType t) {
  switch (t) {
    case PhysicalType::kBoolean: return "BOOLEAN";
    case PhysicalType::kInt32: return "INT32";
    case PhysicalType::kInt64: return "INT64";
    case PhysicalType::kInt96: return "INT96";
    case PhysicalType::kFloat: return "FLOAT";
    case PhysicalType::kDouble: return "DOUBLE";
    case PhysicalType::kByteArray: return "BYTE_ARRAY";
    case PhysicalType::kFixedLenByteArray: return "FIXED_LEN_BYTE_ARRAY";
  }
  return "unknown type";
}

// ---- the schema tree ----

struct Node {
  // Index into the footer's flat schema element list (meta_.schema), so element data is looked up
  // rather than copied into the node.
  int element = 0;
  std::vector<int> children;  // node indices
  // Counted down the path from the root: each optional or repeated node, itself included, adds one
  // definition level, and each repeated node also adds one repetition level.
  int16_t max_def = 0;
  int16_t max_rep = 0;
  // Numbers the primitive leaves in depth-first order; row groups' column chunks are indexed by
  // this number, and groups keep -1.
  int leaf = -1;  // column index of a primitive
  // Element names from the root's child down to this node, the root's own name excluded;
  // open_chunk joins them with dots for messages.
  std::vector<std::string> path;
};

struct SchemaTree {
  std::vector<Node> nodes;  // nodes[0] is the root
  std::vector<int> leaves;  // node index of each column
};

// Turns the flat depth-first element list, where each group is followed by its num_children
// subtrees, into a SchemaTree by consuming elements from next_.
class SchemaBuilder {
 public:
  SchemaBuilder(const std::vector<SchemaElement>& elements, SchemaTree& tree) : elements_(elements), tree_(tree) {}

  // After the root's subtree is consumed, every element must have been used; a root claiming 2
  // leaf children in a list of 5 elements stops with next_ at 3 and fails here.
  base::Status build() {
    if (elements_.empty()) return base::fail("footer has an empty schema");
    VELUN_TRY(add(0, 0, 0, {}));
    if (next_ != elements_.size()) {
      return base::failf("schema has {} elements, its tree only {}", elements_.size(), next_);
    }
    return {};
  }

 private:
  // Consumes the element at next_ as a node at `depth`, then its children recursively, and returns
  // the node's index; `path` is taken by value so each sibling extends its own copy of the
  // parent's path.
  base::Result<int> add(int depth, int16_t def, int16_t rep, std::vector<std::string> path) {
    // Fails past depth 64 instead of recursing on without limit.
    if (depth > kMaxSchemaDepth) return base::fail("schema nested too deeply");
    // Reached when a group claims more descendants than the list still holds.
    if (next_ >= elements_.size()) return base::failf("schema ends inside a group after {} elements", elements_.size());
    const size_t index = next_++;
    const SchemaElement& e = elements_[index];
    Node node;
    node.element = static_cast<int>(index);
    // The root adds neither a name nor a level, whatever repetition it declares.
    if (depth > 0) {
      path.push_back(e.name);
      // A missing repetition counts as optional, so it adds a definition level.
      Repetition r = e.repetition.value_or(Repetition::kOptional);
      if (r == Repetition::kOptional) ++def;
      if (r == Repetition::kRepeated) {
        ++def;
        ++rep;
      }
      // A decoded repetition value outside the three enumerators is rejected rather than treated
      // as required.
      if (r != Repetition::kRequired && r != Repetition::kOptional && r != Repetition::kRepeated) {
        return base::failf("schema element {} has an invalid repetition", base::quote(e.name));
      }
    }
    node.max_def = def;
    node.max_rep = rep;
    node.path = path;
    const int32_t children = e.num_children.value_or(0);
    // An element is a group when it is the root, claims children, or has no physical type; an
    // element with both a type and children is still a group.
    const bool is_group = depth == 0 || children > 0 || !e.type;
    if (is_group) {
      // The claimed count must not be negative or exceed the elements left after this one, which
      // also bounds the child loop below.
      if (children < 0 || static_cast<size_t>(children) > elements_.size() - next_) {
        return base::failf("schema element {} claims {} children", base::quote(e.name), children);
      }
      // Only the root may have no children; any other group without children fails.
      if (depth > 0 && children == 0) return base::failf("group {} has no children", base::quote(e.name));
    } else {
      // The leaf's column number is the count of leaves added so far, giving depth-first
      // numbering.
      node.leaf = static_cast<int>(tree_.leaves.size());
    }
    // The node is pushed before its children, so a group's index is lower than all of its
    // descendants'.
    const int id = static_cast<int>(tree_.nodes.size());
    tree_.nodes.push_back(node);
    if (!is_group) {
      tree_.leaves.push_back(id);
      return id;
    }
    for (int32_t i = 0; i < children; ++i) {
      int child = VELUN_TRY(add(depth + 1, def, rep, path));
      // Indexes tree_.nodes again after the recursive call instead of holding a reference, because
      // the children's push_back calls may have reallocated the vector.
      tree_.nodes[static_cast<size_t>(id)].children.push_back(child);
    }
    return id;
  }

  const std::vector<SchemaElement>& elements_;
  SchemaTree& tree_;
  size_t next_ = 0;
};

// ---- decoded leaf values ----

// Reserves room for `size` elements, growing geometrically across pages.
template <class C>
void grow(C& c, size_t size) {
  // Reserves at least double the current capacity, so appends page after page stay amortised: with
  // capacity 100, size 120 reserves 200 and size 500 reserves 500.
  if (size > c.capacity()) c.reserve(std::max(size, 2 * c.capacity()));
}

// The levels and non-null values of one leaf column chunk, in physical form.
struct LeafData {
  // Set from the schema by open_chunk; it selects which of the value vectors below is in use.
  PhysicalType physical = PhysicalType::kInt64;
  int32_t type_length = 0;
  // One entry per level, filled only when the leaf's max_def or max_rep is above zero; otherwise
  // they stay empty.
  std::vector<int16_t> def, rep;
  // Level count, kept even when def and rep are empty; for a required, non-repeated leaf it equals
  // the value count.
  int64_t levels = 0;
  // One byte per value holding 0 or 1, not packed bits.
  std::vector<uint8_t> bools;
  std::vector<int32_t> i32;
  std::vector<int64_t> i64;
  std::vector<float> f32;
  std::vector<double> f64;
  // BYTE_ARRAY values; FIXED_LEN_BYTE_ARRAY and INT96 values have a fixed stride in `bytes`.
  std::vector<int64_t> offsets{0};
  std::string bytes;
  // Dictionary-encoded values kept as their indices, so that a page's values
  // are expanded only as batches take them; the vectors above stay empty.
  bool indexed = false;
  // Positions in the chunk's dictionary LeafData, used only while `indexed` is set.
  std::vector<uint32_t> indices;

  // Counts the non-null values in whichever representation is active: offsets {0,3,5} give 2
  // BYTE_ARRAY values, and 48 bytes of a 16-byte FIXED_LEN_BYTE_ARRAY give 3.
  int64_t value_count() const {
    if (indexed) return static_cast<int64_t>(indices.size());
    switch (physical) {
      case PhysicalType::kBoolean: return static_cast<int64_t>(bools.size());
      case PhysicalType::kInt32: return static_cast<int64_t>(i32.size());
      case PhysicalType::kInt64: return static_cast<int64_t>(i64.size());
      case PhysicalType::kFloat: return static_cast<int64_t>(f32.size());
      case PhysicalType::kDouble: return static_cast<int64_t>(f64.size());
      case PhysicalType::kByteArray: return static_cast<int64_t>(offsets.size()) - 1;
      case PhysicalType::kInt96: return static_cast<int64_t>(bytes.size() / 12);
      case PhysicalType::kFixedLenByteArray:
        return type_length > 0 ? static_cast<int64_t>(bytes.size()) / type_length : static_cast<int64_t>(offsets.size()) - 1;
    }
    return 0;
  }
  // View into `bytes` for BYTE_ARRAY value i; it is invalidated by any later change to `bytes`.
  std::string_view byte_value(int64_t i) const {
    return std::string_view(bytes).substr(static_cast<size_t>(offsets[static_cast<size_t>(i)]),
                                          static_cast<size_t>(offsets[static_cast<size_t>(i) + 1] - offsets[static_cast<size_t>(i)]));
  }
  // Appends the values of `dict` (same physical type) at `indices`, which lie inside it.
  void append_from(const LeafData& dict, const std::vector<uint32_t>& indices) {
    // Copies dict's value at each index, growing the target once for the whole batch.
    auto gather = [&](auto& to, const auto& from) {
      grow(to, to.size() + indices.size());
      for (uint32_t i : indices) to.push_back(from[i]);
    };
    switch (physical) {
      case PhysicalType::kBoolean: gather(bools, dict.bools); break;
      case PhysicalType::kInt32: gather(i32, dict.i32); break;
      case PhysicalType::kInt64: gather(i64, dict.i64); break;
      case PhysicalType::kFloat: gather(f32, dict.f32); break;
      case PhysicalType::kDouble: gather(f64, dict.f64); break;
      // Sums the selected lengths first so `bytes` grows once: with dict values "ab","cde" and
      // indices {1,1,0}, empty bytes become "cdecdeab" and offsets {0,3,6,8}.
      case PhysicalType::kByteArray: {
        size_t total = 0;
        for (uint32_t i : indices) total += static_cast<size_t>(dict.offsets[i + 1] - dict.offsets[i]);
        grow(bytes, bytes.size() + total);
        grow(offsets, offsets.size() + indices.size());
        for (uint32_t i : indices) {
          bytes.append(dict.byte_value(i));
          offsets.push_back(static_cast<int64_t>(bytes.size()));
        }
        break;
      }
      case PhysicalType::kInt96:
      case PhysicalType::kFixedLenByteArray: {
        // INT96 values are 12 bytes wide; fixed-length arrays use the column's type_length.
        const auto width = static_cast<size_t>(physical == PhysicalType::kInt96 ? 12 : type_length);
        grow(bytes, bytes.size() + indices.size() * width);
        for (uint32_t i : indices) bytes.append(dict.bytes, static_cast<size_t>(i) * width, width);
        break;
      }
    }
  }
  // Replaces the indices by the values of `dict` they name.
  void expand(const LeafData& dict) {
    // `indexed` is cleared first so value_count and append_from work on the physical vectors; the
    // indices are moved into a local and then replayed through the dictionary.
    if (!indexed) return;
    indexed = false;
    const std::vector<uint32_t> held = std::move(indices);
    // Leaves the moved-from member empty rather than in an unspecified state.
    indices.clear();
    append_from(dict, held);
  }
  // A copy of `levels` levels from `first_level` and of `values` values from
  // `first_value`; both ranges must lie inside.
  LeafData slice(int64_t first_level, int64_t levels, int64_t first_value, int64_t values) const {
    LeafData out;
    out.physical = physical;
    out.type_length = type_length;
    out.levels = levels;
    // Skips empty sources, so only the vector in use (plus def and rep where present) is copied
    // and the others stay empty.
    auto copy = [](const auto& from, auto& to, int64_t first, int64_t n) {
      if (from.empty()) return;
      to.assign(from.begin() + first, from.begin() + first + n);
    };
    copy(def, out.def, first_level, levels);
    copy(rep, out.rep, first_level, levels);
    // An indexed slice carries only indices; whoever takes it must expand it with the same
    // dictionary.
    if (indexed) {
      out.indexed = true;
      copy(indices, out.indices, first_value, values);
      return out;
    }
    copy(bools, out.bools, first_value, values);
    copy(i32, out.i32, first_value, values);
    copy(i64, out.i64, first_value, values);
    copy(f32, out.f32, first_value, values);
    copy(f64, out.f64, first_value, values);
    if (physical == PhysicalType::kByteArray) {
      // Offsets are rebased to the slice's first byte: offsets {0,2,5,9} sliced from value 1 for 2
      // values give base 2, out offsets {0,3,7}, and 7 bytes copied from position 2.
      const int64_t base = offsets[static_cast<size_t>(first_value)];
      out.offsets.resize(static_cast<size_t>(values) + 1);
      for (int64_t i = 0; i <= values; ++i) {
        out.offsets[static_cast<size_t>(i)] = offsets[static_cast<size_t>(first_value + i)] - base;
      }
      out.bytes.assign(bytes, static_cast<size_t>(base), static_cast<size_t>(out.offsets.back()));
    } else if (physical == PhysicalType::kInt96 || physical == PhysicalType::kFixedLenByteArray) {
      const auto stride = static_cast<size_t>(physical == PhysicalType::kInt96 ? 12 : type_length);
      // Fixed-width values are cut by stride, e.g. INT96 values 3 to 4 start at byte 36 and take
      // 24 bytes.
      out.bytes.assign(bytes, static_cast<size_t>(first_value) * stride, static_cast<size_t>(values) * stride);
    }
    return out;
  }
};

// Builds an error that names the file offset, so messages point to where decoding failed.
base::Error at(int64_t offset, std::string_view what) {
  return base::Error(fmt::format("{} at file offset {}", what, offset));
}

// PLAIN values into `out`.
base::Status decode_plain(std::string_view data, int64_t n, LeafData& out, int64_t offset) {
  // Checks the page holds `bytes`; the arithmetic is in uint64, so 10 INT64 values need 80 bytes
  // and a negative n cannot slip past as a small size.
  auto need = [&](uint64_t bytes) -> base::Status {
    if (bytes > data.size()) {
      return std::unexpected(at(offset, fmt::format("{} PLAIN values need {} bytes, the page holds {}", n, bytes, data.size())));
    }
    return {};
  };
  const auto count = static_cast<uint64_t>(n);
  // Copies the raw bytes straight into the vector's storage, so values take the host's byte order;
  // bytes after the last value are ignored.
  auto append_fixed = [&]<class T>(std::vector<T>& v) -> base::Status {
    VELUN_TRY(need(count * sizeof(T)));
    // Returns before memcpy, whose pointer arguments may be null when the vector and page are
    // empty.
    if (count == 0) return {};
    size_t at_end = v.size();
    v.resize(at_end + count);
    std::memcpy(v.data() + at_end, data.data(), count * sizeof(T));
    return {};
  };
  switch (out.physical) {
    case PhysicalType::kBoolean: {
      // Bits are packed least significant first: value i is bit i%8 of byte i/8, so 10 values need
      // 2 bytes.
      VELUN_TRY(need((count + 7) / 8));
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      for (uint64_t i = 0; i < count; ++i) out.bools.push_back((p[i >> 3] >> (i & 7)) & 1);
      return {};
    }
    case PhysicalType::kInt32: return append_fixed(out.i32);
    case PhysicalType::kInt64: return append_fixed(out.i64);
    case PhysicalType::kFloat: return append_fixed(out.f32);
    case PhysicalType::kDouble: return append_fixed(out.f64);
    case PhysicalType::kInt96:
      // INT96 values are kept as raw 12-byte records; assemble converts them.
      VELUN_TRY(need(count * 12));
      out.bytes.append(data.data(), count * 12);
      return {};
    case PhysicalType::kFixedLenByteArray: {
      if (out.type_length <= 0) return std::unexpected(at(offset, "FIXED_LEN_BYTE_ARRAY without a length"));
      VELUN_TRY(need(count * static_cast<uint64_t>(out.type_length)));
      out.bytes.append(data.data(), count * static_cast<uint64_t>(out.type_length));
      return {};
    }
    case PhysicalType::kByteArray: {
      size_t pos = 0;
      // Each value takes at least its 4-byte length.
      VELUN_TRY(need(count * 4));
      // Room is reserved for one offset per value, and for at most the page minus the 4-byte
      // length prefixes in `bytes`.
      grow(out.offsets, out.offsets.size() + count);
      grow(out.bytes, out.bytes.size() + data.size() - count * 4);
      for (uint64_t i = 0; i < count; ++i) {
        // The length prefix is checked per value, since the lengths read so far decide where the
        // next prefix sits.
        if (data.size() - pos < 4) return std::unexpected(at(offset + static_cast<int64_t>(pos), "truncated BYTE_ARRAY length"));
        uint32_t len = encoding::load_le32(data.data() + pos);
        pos += 4;
        // Compares against the remaining size instead of adding pos and len, which cannot
        // overflow.
        if (len > data.size() - pos) {
          return std::unexpected(at(offset + static_cast<int64_t>(pos), fmt::format("BYTE_ARRAY of {} bytes overruns the page", len)));
        }
        out.bytes.append(data.data() + pos, len);
        out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
        pos += len;
      }
      return {};
    }
  }
  // Reached only for a physical type outside the enumerators handled above.
  return std::unexpected(at(offset, "invalid physical type"));
}

// BYTE_STREAM_SPLIT stores byte b of every value in stream b, each stream `count` long; the loop
// interleaves them back (joined[i*width+b] = data[b*count+i]) and the result is decoded as PLAIN,
// e.g. for 2 INT32 values byte 1 of value 0 is data[2].
base::Status decode_byte_stream_split(std::string_view data, int64_t n, LeafData& out, int64_t offset) {
  size_t width = 0;
  switch (out.physical) {
    case PhysicalType::kInt32: case PhysicalType::kFloat: width = 4; break;
    case PhysicalType::kInt64: case PhysicalType::kDouble: width = 8; break;
    // A non-positive type_length yields width 0, which the check below rejects.
    case PhysicalType::kFixedLenByteArray: width = static_cast<size_t>(std::max(out.type_length, 0)); break;
    default: return std::unexpected(at(offset, fmt::format("BYTE_STREAM_SPLIT for {}", physical_name(out.physical))));
  }
  const auto count = static_cast<size_t>(n);
  // count*width bounds the streams; bytes after them are ignored.
  if (width == 0 || count * width > data.size()) return std::unexpected(at(offset, "BYTE_STREAM_SPLIT values overrun the page"));
  std::string joined(count * width, '\0');
  for (size_t i = 0; i < count; ++i) {
    for (size_t b = 0; b < width; ++b) joined[i * width + b] = data[b * count + i];
  }
  return decode_plain(joined, n, out, offset);
}

// Decodes n DELTA_BINARY_PACKED integers into `lengths` and reports in `consumed` how many bytes
// they took, so callers find the data that follows; any negative length fails.
base::Status decode_delta_lengths(std::string_view data, int64_t n, std::vector<int64_t>& lengths, size_t* consumed,
                            int64_t offset) {
  // A length stream cannot hold more values than it has bytes to describe blocks; bound by the page.
  lengths.resize(static_cast<size_t>(n));
  VELUN_TRY(encoding::decode_delta_binary_packed(data, n, lengths.data(), offset, consumed));
  for (int64_t len : lengths) {
    if (len < 0) return std::unexpected(at(offset, "negative length in a delta stream"));
  }
  return {};
}

// DELTA_LENGTH_BYTE_ARRAY stores all lengths first, then the bytes back to back: lengths {2,3}
// followed by "abxyz" give "ab" and "xyz".
base::Status decode_delta_length_byte_array(std::string_view data, int64_t n, LeafData& out, int64_t offset) {
  std::vector<int64_t> lengths;
  size_t consumed = 0;
  VELUN_TRY(decode_delta_lengths(data, n, lengths, &consumed, offset));
  size_t pos = consumed;
  for (int64_t len : lengths) {
    // The comparison is in uint64 against the remaining bytes, so pos never passes the end of the
    // page.
    if (static_cast<uint64_t>(len) > data.size() - pos) return std::unexpected(at(offset + static_cast<int64_t>(pos), "delta byte array overruns the page"));
    out.bytes.append(data.data() + pos, static_cast<size_t>(len));
    out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
    pos += static_cast<size_t>(len);
  }
  return {};
}

// DELTA_BYTE_ARRAY stores prefix lengths, then suffix lengths, then suffix bytes; each value keeps
// the first prefix[i] bytes of the one before and appends its suffix: after "apple", prefix 3 with
// suffix "ly" gives "apply".
base::Status decode_delta_byte_array(std::string_view data, int64_t n, LeafData& out, int64_t offset) {
  std::vector<int64_t> prefixes, suffixes;
  size_t used = 0, used2 = 0;
  VELUN_TRY(decode_delta_lengths(data, n, prefixes, &used, offset));
  // The suffix-length stream starts where the prefix stream ended; its offset is shifted so errors
  // still name the right file position.
  VELUN_TRY(decode_delta_lengths(data.substr(used), n, suffixes, &used2, offset + static_cast<int64_t>(used)));
  size_t pos = used + used2;
  std::string previous;
  const bool fixed = out.physical == PhysicalType::kFixedLenByteArray;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    // `previous` starts empty, so the first value must have prefix 0 and no prefix may exceed the
    // value before it.
    if (static_cast<uint64_t>(prefixes[i]) > previous.size()) return std::unexpected(at(offset, "delta prefix longer than the previous value"));
    if (static_cast<uint64_t>(suffixes[i]) > data.size() - pos) return std::unexpected(at(offset + static_cast<int64_t>(pos), "delta suffix overruns the page"));
    previous.resize(static_cast<size_t>(prefixes[i]));
    previous.append(data.data() + pos, static_cast<size_t>(suffixes[i]));
    pos += static_cast<size_t>(suffixes[i]);
    // Fixed-length values must each be exactly type_length long, and they push no offsets, as such
    // values are addressed by stride.
    if (fixed && previous.size() != static_cast<size_t>(out.type_length)) {
      return std::unexpected(at(offset, "delta value does not have the column's fixed length"));
    }
    out.bytes.append(previous);
    if (!fixed) out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
  }
  return {};
}

// With `keep_indices`, dictionary-encoded values are kept as indices while
// no other values are held.
base::Status decode_values(Encoding encoding, std::string_view data, int64_t n, LeafData& out, const LeafData* dict,
                     int64_t offset, bool keep_indices) {
  // Both dictionary encodings carry the same bit-width byte and RLE/bit-packed indices.
  const bool dictionary_encoded = encoding == Encoding::kPlainDictionary || encoding == Encoding::kRleDictionary;
  // A LeafData never mixes indices with physical values, so held indices become values before a
  // non-dictionary page appends after them, which keeps the values in page order.
  if (out.indexed && !dictionary_encoded) {
    // A fall-back page follows dictionary pages: their values first.
    if (dict == nullptr) return std::unexpected(at(offset, "dictionary indices without a dictionary"));
    out.expand(*dict);
  }
  switch (encoding) {
    case Encoding::kPlain:
      return decode_plain(data, n, out, offset);
    case Encoding::kPlainDictionary:
    case Encoding::kRleDictionary: {
      if (dict == nullptr) return std::unexpected(at(offset, "dictionary-encoded page without a dictionary"));
      // A page with no present values needs no index data, not even the bit-width byte.
      if (n == 0) return {};
      if (data.empty()) return std::unexpected(at(offset, "dictionary page data lacks its bit width"));
      // The first byte gives the bit width of the indices; above 32 they could not fit in uint32.
      int bw = static_cast<uint8_t>(data[0]);
      if (bw > 32) return std::unexpected(at(offset, fmt::format("dictionary index bit width {}", bw)));
      // Indices are kept only when `out` already holds indices or holds no values at all; after a
      // PLAIN page has put values in, later dictionary pages decode into `scratch` and expand on
      // the spot.
      const bool keep = keep_indices && (out.indexed || out.value_count() == 0);
      std::vector<uint32_t> scratch;
      std::vector<uint32_t>& indices = keep ? out.indices : scratch;
      // New indices go after those already held, so a chunk's dictionary pages accumulate in
      // order.
      const size_t start = indices.size();
      indices.resize(start + static_cast<size_t>(n));
      VELUN_TRY(encoding::decode_rle(data.substr(1), bw, n, indices.data() + start, offset + 1));
      const auto size = static_cast<uint64_t>(dict->value_count());
      // Every new index is checked against the dictionary's size here, so append_from and expand
      // can index the dictionary without further checks.
      for (size_t k = start; k < indices.size(); ++k) {
        if (indices[k] >= size) {
          return std::unexpected(at(offset, fmt::format("dictionary index {} beyond {} entries", indices[k], size)));
        }
      }
      if (keep) {
        out.indexed = true;
        return {};
      }
      out.append_from(*dict, scratch);
      return {};
    }
    // RLE values are accepted only for booleans: a 4-byte length read by load_le32, then runs of
    // bit width 1 decoded straight into `bools`.
    case Encoding::kRle: {
      if (out.physical != PhysicalType::kBoolean) return std::unexpected(at(offset, "RLE values outside a BOOLEAN column"));
      if (data.size() < 4) return std::unexpected(at(offset, "truncated RLE boolean length"));
      uint32_t len = encoding::load_le32(data.data());
      if (len > data.size() - 4) return std::unexpected(at(offset, "RLE boolean run overruns the page"));
      size_t start = out.bools.size();
      out.bools.resize(start + static_cast<size_t>(n));
      return encoding::decode_rle(data.substr(4, len), 1, n, out.bools.data() + start, offset + 4);
    }
    // Values decode as int64 and are narrowed for INT32 columns; other physical types fail.
    case Encoding::kDeltaBinaryPacked: {
      std::vector<int64_t> values(static_cast<size_t>(n));
      size_t consumed = 0;
      VELUN_TRY(encoding::decode_delta_binary_packed(data, n, values.data(), offset, &consumed));
      if (out.physical == PhysicalType::kInt32) {
        // static_cast keeps the low 32 bits of each decoded value.
        for (int64_t v : values) out.i32.push_back(static_cast<int32_t>(v));
      } else if (out.physical == PhysicalType::kInt64) {
        out.i64.insert(out.i64.end(), values.begin(), values.end());
      } else {
        return std::unexpected(at(offset, fmt::format("DELTA_BINARY_PACKED for {}", physical_name(out.physical))));
      }
      return {};
    }
    case Encoding::kDeltaLengthByteArray:
      if (out.physical != PhysicalType::kByteArray) return std::unexpected(at(offset, "DELTA_LENGTH_BYTE_ARRAY outside a BYTE_ARRAY column"));
      return decode_delta_length_byte_array(data, n, out, offset);
    case Encoding::kDeltaByteArray:
      if (out.physical != PhysicalType::kByteArray && out.physical != PhysicalType::kFixedLenByteArray) {
        return std::unexpected(at(offset, "DELTA_BYTE_ARRAY outside a byte array column"));
      }
      return decode_delta_byte_array(data, n, out, offset);
    case Encoding::kByteStreamSplit:
      return decode_byte_stream_split(data, n, out, offset);
    default:
      return std::unexpected(at(offset, fmt::format("unsupported value encoding {}", static_cast<int>(encoding))));
  }
}

// ---- assembling arrays ----

int64_t timestamp_ticks_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kMillis: return 1000;
    case TimeUnit::kMicros: return 1000000;
    case TimeUnit::kNanos: return 1000000000;
  }
  // Reached only for a unit outside the three enumerators.
  return 1;
}

// Scatters `count` present values over `n` rows by definition level.
struct Presence {
  // The definition level that marks a present value; callers pass a leaf's max_def, or 1 for map
  // values described by 0/1 flags.
  const int16_t* def = nullptr;  // null: every row present
  int16_t present_level = 0;
  int64_t n = 0;
  bool present(int64_t i) const { return def == nullptr || def[i] == present_level; }
};

// Sets bit i for each present row and counts the rest; returns no buffer both when there are no
// levels and when no row is null. With def {2,1,2} and present level 2, bits 0 and 2 are set and
// null_count is 1.
BufferPtr validity_of(const Presence& p, int64_t* null_count) {
  *null_count = 0;
  if (p.def == nullptr) return nullptr;
  std::vector<uint8_t> bits(static_cast<size_t>(columnar::bits::bytes_for(p.n)), 0);
  for (int64_t i = 0; i < p.n; ++i) {
    if (p.present(i)) {
      columnar::bits::set(bits.data(), i);
    } else {
      ++*null_count;
    }
  }
  if (*null_count == 0) return nullptr;
  return Buffer::from_vector(std::move(bits));
}

// Lays present values out by row; null rows keep a value-initialised slot. Values {7,9} over
// presence {yes,no,yes} give {7,0,9}, and `values` must hold at least as many entries as there are
// present rows.
template <class Out, class In, class Convert>
std::vector<Out> scatter(const std::vector<In>& values, const Presence& p, Convert&& convert) {
  std::vector<Out> out(static_cast<size_t>(p.n));
  size_t next = 0;
  for (int64_t i = 0; i < p.n; ++i) {
    if (p.present(i)) out[static_cast<size_t>(i)] = convert(values[next++]);
  }
  return out;
}

// The values laid out by row: the decoded vector itself when every row is present.
template <class T>
std::vector<T> placed(std::vector<T>& values, const Presence& p) {
  // With no definition levels every row has a value, so the decoded vector is moved out of the
  // LeafData instead of copied.
  if (p.def == nullptr) return std::move(values);
  return scatter<T>(values, p, [](T v) { return v; });
}

struct Column {
  std::string name;  // for messages
  const SchemaElement* element = nullptr;
};

// If the element has no physical type, the message names BOOLEAN through value_or.
base::Error cannot_read(const Column& c, const DataTypePtr& type) {
  return base::Error(fmt::format("column {}: cannot read Parquet {} as {}", base::quote(c.name),
                                 physical_name(c.element->type.value_or(PhysicalType::kBoolean)), type->to_string()));
}

// Wraps row-ordered values in an array of ArrayT, computing validity and null count from the same
// Presence.
template <class ArrayT, class T>
ArrayPtr numeric_array(const DataTypePtr& type, std::vector<T> values, const Presence& p) {
  int64_t nulls = 0;
  BufferPtr validity = validity_of(p, &nulls);
  return std::make_shared<ArrayT>(type, p.n, Buffer::from_vector(std::move(values)), std::move(validity), nulls);
}

// Builds per-row offsets where each null row repeats the previous offset and spans no bytes:
// BYTE_ARRAY offsets {0,2,5} over presence {yes,no,yes} give {0,2,2,5}; fixed-stride values use
// next*stride instead.
template <class ArrayT, class OffsetT>
base::Result<ArrayPtr> binary_array(LeafData& d, const Presence& p, const Column& c, bool fixed_stride,
                                    int64_t stride) {
  // 32-bit offset arrays can address at most INT32_MAX bytes, so larger data must be read as a
  // large type.
  if constexpr (sizeof(OffsetT) == 4) {
    if (d.bytes.size() > static_cast<size_t>(INT32_MAX)) {
      return base::failf("column {}: {} bytes of values exceed a 32-bit offset array", base::quote(c.name), d.bytes.size());
    }
  }
  std::vector<OffsetT> offsets(static_cast<size_t>(p.n) + 1);
  int64_t next = 0;
  for (int64_t i = 0; i < p.n; ++i) {
    if (p.present(i)) ++next;
    offsets[static_cast<size_t>(i) + 1] =
        static_cast<OffsetT>(fixed_stride ? next * stride : d.offsets[static_cast<size_t>(next)]);
  }
  int64_t nulls = 0;
  BufferPtr validity = validity_of(p, &nulls);
  // The value bytes move into a shared string; the Buffer views its data and is also handed the
  // shared pointer, so the bytes are not copied.
  auto bytes = std::make_shared<const std::string>(std::move(d.bytes));
  auto data = std::make_shared<Buffer>(reinterpret_cast<const uint8_t*>(bytes->data()), static_cast<int64_t>(bytes->size()), bytes);
  return ArrayPtr(std::make_shared<ArrayT>(p.n, Buffer::from_vector(std::move(offsets)), std::move(data), std::move(validity), nulls));
}

// Reads a big-endian two's-complement integer of up to 16 bytes and sign-extends it when the first
// byte's top bit is set: {0xFF,0x38} is 65336 unsigned and -200 after extension; an empty input
// gives 0.
__int128 decimal_from_be(std::string_view bytes) {
  unsigned __int128 v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  const size_t bits = bytes.size() * 8;
  if (bits > 0 && bits < 128 && (static_cast<unsigned char>(bytes[0]) & 0x80)) v |= ~static_cast<unsigned __int128>(0) << bits;
  return static_cast<__int128>(v);
}

// One flat array of `type` from the present values of `d`, which it consumes.
base::Result<ArrayPtr> assemble(LeafData& d, const Presence& p, const DataTypePtr& type, const Column& c) {
  // The element's annotations pick conversions such as unsigned widening and timestamp units.
  const SchemaElement& e = *c.element;
  const PhysicalType phys = d.physical;
  const TypeId id = type->id();
  switch (phys) {
    case PhysicalType::kBoolean: {
      if (id != TypeId::Boolean) return std::unexpected(cannot_read(c, type));
      // Booleans are packed into bits; null rows keep bit 0.
      std::vector<uint8_t> bits(static_cast<size_t>(columnar::bits::bytes_for(p.n)), 0);
      size_t next = 0;
      for (int64_t i = 0; i < p.n; ++i) {
        // `next` advances only on present rows, because && skips the d.bools read when the row is
        // null.
        if (p.present(i) && d.bools[next++]) columnar::bits::set(bits.data(), i);
      }
      int64_t nulls = 0;
      BufferPtr validity = validity_of(p, &nulls);
      return ArrayPtr(std::make_shared<columnar::BooleanArray>(p.n, Buffer::from_vector(std::move(bits)), std::move(validity), nulls));
    }
    case PhysicalType::kInt32:
      switch (id) {
        case TypeId::Int32: return numeric_array<columnar::Int32Array>(type, placed(d.i32, p), p);
        case TypeId::Date32: return numeric_array<columnar::Date32Array>(type, placed(d.i32, p), p);
        case TypeId::Int64: {
          // Unsigned INT32 columns widen through uint32, so a stored -1 reads as 4294967295 rather
          // than -1.
          const bool is_unsigned = e.converted_type == ConvertedType::kUint32 ||
                                   (e.logical_type.kind == LogicalType::kInteger && !e.logical_type.is_signed);
          if (is_unsigned) {
            return numeric_array<columnar::Int64Array>(type, scatter<int64_t>(d.i32, p, [](int32_t v) { return int64_t{static_cast<uint32_t>(v)}; }), p);
          }
          return numeric_array<columnar::Int64Array>(type, scatter<int64_t>(d.i32, p, [](int32_t v) { return int64_t{v}; }), p);
        }
        case TypeId::Decimal128: {
          // INT32 decimals widen as unscaled integers; the scale lives in the requested type.
          std::vector<__int128> v = scatter<__int128>(d.i32, p, [](int32_t x) { return static_cast<__int128>(x); });
          int64_t nulls = 0;
          BufferPtr validity = validity_of(p, &nulls);
          return ArrayPtr(std::make_shared<columnar::Decimal128Array>(type, p.n, Buffer::from_vector(std::move(v)), std::move(validity), nulls));
        }
        default: return std::unexpected(cannot_read(c, type));
      }
    case PhysicalType::kInt64:
    case PhysicalType::kInt96: {
      std::vector<int64_t> converted;
      std::vector<int64_t>* source = &d.i64;
      // The file's ticks per second, taken from INT96 or a timestamp annotation and used only when
      // reading as Timestamp.
      int64_t file_ticks = 0;  // 0: no unit of its own
      if (phys == PhysicalType::kInt96) {
        // 8 bytes of nanoseconds in the day, then 4 bytes of Julian day, little-endian.
        const size_t count = d.bytes.size() / 12;
        converted.resize(count);
        for (size_t i = 0; i < count; ++i) {
          int64_t nanos;
          int32_t julian;
          std::memcpy(&nanos, d.bytes.data() + i * 12, 8);
          std::memcpy(&julian, d.bytes.data() + i * 12 + 8, 4);
          // Days count from Julian day 2440588 at 86400000000000 nanoseconds per day; the
          // arithmetic is unsigned and cast back, so earlier days come out negative. Julian day
          // 2440589 with 5 nanos gives 86400000000005.
          converted[i] = static_cast<int64_t>((static_cast<uint64_t>(julian) - 2440588u) * 86400000000000ull + static_cast<uint64_t>(nanos));
        }
        source = &converted;
        file_ticks = 1000000000;
      } else if (e.logical_type.kind == LogicalType::kTimestamp) {
        file_ticks = timestamp_ticks_per_second(e.logical_type.unit);
      } else if (e.converted_type == ConvertedType::kTimestampMillis) {
        file_ticks = 1000;
      } else if (e.converted_type == ConvertedType::kTimestampMicros) {
        file_ticks = 1000000;
      }
      switch (id) {
        case TypeId::Int64:
          // INT96 is readable only as Timestamp; Int64, Time64 and Decimal128 reject it.
          if (phys == PhysicalType::kInt96) return std::unexpected(cannot_read(c, type));
          return numeric_array<columnar::Int64Array>(type, placed(*source, p), p);
        case TypeId::Time64:
          if (phys == PhysicalType::kInt96) return std::unexpected(cannot_read(c, type));
          return numeric_array<columnar::Time64Array>(type, placed(*source, p), p);
        case TypeId::Timestamp: {
          // The tick rate of the requested timestamp unit.
          const int64_t want = columnar::ticks_per_second(static_cast<const columnar::TimestampType&>(*type).unit());
          // Without a unit of its own (plain INT64) or with matching units, values pass through
          // unchanged.
          if (file_ticks == 0 || file_ticks == want) {
            return numeric_array<columnar::TimestampArray>(type, placed(*source, p), p);
          }
          // Converting to a finer unit multiplies, e.g. millis to micros by 1000 turns 5 into
          // 5000; the product is taken in uint64, so it wraps rather than trapping on overflow.
          if (file_ticks < want) {
            const int64_t factor = want / file_ticks;
            return numeric_array<columnar::TimestampArray>(type, scatter<int64_t>(*source, p, [&](int64_t v) {
              return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(factor)); }), p);
          }
          // Converting to a coarser unit divides with floor rounding: nanos to micros by 1000
          // turns 1500 into 1 and -1500 into -2, because truncation gives -1 and a negative value
          // with a remainder steps down one.
          const int64_t divisor = file_ticks / want;
          return numeric_array<columnar::TimestampArray>(type, scatter<int64_t>(*source, p, [&](int64_t v) {
            int64_t q = v / divisor;
            return (v % divisor != 0 && v < 0) ? q - 1 : q; }), p);
        }
        case TypeId::Decimal128: {
          if (phys == PhysicalType::kInt96) return std::unexpected(cannot_read(c, type));
          std::vector<__int128> v = scatter<__int128>(*source, p, [](int64_t x) { return static_cast<__int128>(x); });
          int64_t nulls = 0;
          BufferPtr validity = validity_of(p, &nulls);
          return ArrayPtr(std::make_shared<columnar::Decimal128Array>(type, p.n, Buffer::from_vector(std::move(v)), std::move(validity), nulls));
        }
        default: return std::unexpected(cannot_read(c, type));
      }
    }
    case PhysicalType::kFloat:
      if (id == TypeId::Float32) return numeric_array<columnar::FloatArray>(type, placed(d.f32, p), p);
      // FLOAT columns may also be read as Float64, widening each value.
      if (id == TypeId::Float64) return numeric_array<columnar::DoubleArray>(type, scatter<double>(d.f32, p, [](float v) { return double{v}; }), p);
      return std::unexpected(cannot_read(c, type));
    case PhysicalType::kDouble:
      if (id != TypeId::Float64) return std::unexpected(cannot_read(c, type));
      return numeric_array<columnar::DoubleArray>(type, placed(d.f64, p), p);
    case PhysicalType::kByteArray:
    case PhysicalType::kFixedLenByteArray: {
      const bool fixed = phys == PhysicalType::kFixedLenByteArray;
      // Stride is the fixed value width; BYTE_ARRAY columns use their offsets instead, so 0 is
      // never used for them.
      const int64_t stride = fixed ? d.type_length : 0;
      switch (id) {
        // Utf8 and Binary get 32-bit offsets; the Large variants get 64-bit ones. The bytes
        // themselves are not checked as UTF-8 here.
        case TypeId::Utf8: return binary_array<columnar::StringArray, int32_t>(d, p, c, fixed, stride);
        case TypeId::LargeUtf8: return binary_array<columnar::LargeStringArray, int64_t>(d, p, c, fixed, stride);
        case TypeId::Binary: return binary_array<columnar::BinaryArray, int32_t>(d, p, c, fixed, stride);
        case TypeId::LargeBinary: return binary_array<columnar::LargeBinaryArray, int64_t>(d, p, c, fixed, stride);
        case TypeId::FixedSizeBinary: {
          const auto width = static_cast<const columnar::FixedSizeBinaryType&>(*type).byte_width();
          // FixedSizeBinary is read only from FIXED_LEN_BYTE_ARRAY of the same width; null rows
          // stay zero-filled in the copied buffer.
          if (!fixed || width != d.type_length) return std::unexpected(cannot_read(c, type));
          std::string values(static_cast<size_t>(p.n) * static_cast<size_t>(width), '\0');
          size_t next = 0;
          for (int64_t i = 0; i < p.n; ++i) {
            if (p.present(i)) std::memcpy(values.data() + i * width, d.bytes.data() + (next++) * static_cast<size_t>(width), static_cast<size_t>(width));
          }
          int64_t nulls = 0;
          BufferPtr validity = validity_of(p, &nulls);
          return ArrayPtr(std::make_shared<columnar::FixedSizeBinaryArray>(type, p.n, Buffer::copy(values.data(), static_cast<int64_t>(values.size())), std::move(validity), nulls));
        }
        case TypeId::Decimal128: {
          std::vector<__int128> v(static_cast<size_t>(p.n), 0);
          int64_t next = 0;
          for (int64_t i = 0; i < p.n; ++i) {
            if (!p.present(i)) continue;
            // Decimal bytes come from the stride-addressed bytes for fixed-length columns, or from
            // the offsets for BYTE_ARRAY, and decode as big-endian two's complement.
            std::string_view bytes = fixed ? std::string_view(d.bytes).substr(static_cast<size_t>(next * stride), static_cast<size_t>(stride))
                                           : d.byte_value(next);
            ++next;
            // More than 16 bytes cannot fit a 128-bit value, so the whole column fails rather than
            // truncating.
            if (bytes.size() > 16) return base::failf("column {}: decimal of {} bytes exceeds 128 bits", base::quote(c.name), bytes.size());
            v[static_cast<size_t>(i)] = decimal_from_be(bytes);
          }
          int64_t nulls = 0;
          BufferPtr validity = validity_of(p, &nulls);
          return ArrayPtr(std::make_shared<columnar::Decimal128Array>(type, p.n, Buffer::from_vector(std::move(v)), std::move(validity), nulls));
        }
        default: return std::unexpected(cannot_read(c, type));
      }
    }
  }
  return std::unexpected(cannot_read(c, type));
}

// The columnar type a primitive element reads as by default.
base::Result<DataTypePtr> default_type(const SchemaElement& e) {
  const LogicalType& lt = e.logical_type;
  auto decimal = [&]() -> base::Result<DataTypePtr> {
    // Precision and scale come from the logical type when it says DECIMAL, otherwise from the
    // legacy element fields, defaulting to 0, which then fails the range check.
    int32_t precision = lt.kind == LogicalType::kDecimal ? lt.precision : e.precision.value_or(0);
    int32_t scale = lt.kind == LogicalType::kDecimal ? lt.scale : e.scale.value_or(0);
    // Accepts precision 1 to 38 and scale 0 to precision; decimal(10, 12) is rejected.
    if (precision < 1 || precision > 38 || scale < 0 || scale > precision) {
      return base::failf("column {}: decimal({}, {}) is out of range", base::quote(e.name), precision, scale);
    }
    return columnar::decimal128(precision, scale);
  };
  const bool is_decimal = lt.kind == LogicalType::kDecimal || e.converted_type == ConvertedType::kDecimal;
  switch (*e.type) {
    case PhysicalType::kBoolean: return columnar::boolean();
    case PhysicalType::kInt32:
      if (is_decimal) return decimal();
      if (lt.kind == LogicalType::kDate || e.converted_type == ConvertedType::kDate) return columnar::date32();
      // Only 32-bit unsigned integers widen to int64, so every value fits; narrower unsigned
      // annotations stay int32.
      if (e.converted_type == ConvertedType::kUint32 ||
          (lt.kind == LogicalType::kInteger && !lt.is_signed && lt.bit_width == 32)) {
        return columnar::int64();
      }
      return columnar::int32();
    case PhysicalType::kInt64:
      if (is_decimal) return decimal();
      if (lt.kind == LogicalType::kTimestamp) {
        // Any unit other than millis or micros reads as nanoseconds.
        auto unit = lt.unit == TimeUnit::kMillis   ? columnar::TimeUnit::Milli
                    : lt.unit == TimeUnit::kMicros ? columnar::TimeUnit::Micro
                                                   : columnar::TimeUnit::Nano;
        // adjusted_to_utc gives a "+00:00" time zone; otherwise the zone string is empty.
        return columnar::timestamp(unit, lt.adjusted_to_utc ? "+00:00" : "");
      }
      // The legacy timestamp annotations are read as UTC timestamps.
      if (e.converted_type == ConvertedType::kTimestampMillis) return columnar::timestamp(columnar::TimeUnit::Milli, "+00:00");
      if (e.converted_type == ConvertedType::kTimestampMicros) return columnar::timestamp(columnar::TimeUnit::Micro, "+00:00");
      // Millisecond TIME on INT64 is not mapped to time64 and falls through to the later checks.
      if (lt.kind == LogicalType::kTime && lt.unit != TimeUnit::kMillis) {
        return columnar::time64(lt.unit == TimeUnit::kMicros ? columnar::TimeUnit::Micro : columnar::TimeUnit::Nano);
      }
      if (e.converted_type == ConvertedType::kTimeMicros) return columnar::time64(columnar::TimeUnit::Micro);
      return columnar::int64();
    // INT96 values read as nanosecond timestamps with no time zone.
    case PhysicalType::kInt96: return columnar::timestamp(columnar::TimeUnit::Nano);
    case PhysicalType::kFloat: return columnar::float32();
    case PhysicalType::kDouble: return columnar::float64();
    case PhysicalType::kByteArray:
      if (is_decimal) return decimal();
      if (lt.kind == LogicalType::kString || lt.kind == LogicalType::kEnum || lt.kind == LogicalType::kJson ||
          e.converted_type == ConvertedType::kUtf8 || e.converted_type == ConvertedType::kEnum ||
          e.converted_type == ConvertedType::kJson) {
        return columnar::utf8();
      }
      // Unannotated BYTE_ARRAY defaults to large_binary, with 64-bit offsets.
      return columnar::large_binary();
    case PhysicalType::kFixedLenByteArray:
      if (is_decimal) return decimal();
      if (e.type_length.value_or(0) <= 0) return base::failf("column {}: FIXED_LEN_BYTE_ARRAY without a length", base::quote(e.name));
      return columnar::fixed_size_binary(*e.type_length);
  }
  return base::failf("column {}: invalid physical type", base::quote(e.name));
}

// ---- reading column chunks page by page ----

// A top-level column that this reader can represent: a primitive or a map.
struct TopColumn {
  // The root's child node for this column; for a map it is the map group, and the leaves are
  // key_node and value_node.
  int node = 0;
  bool is_map = false;
  int key_node = -1, value_node = -1;
  std::optional<int32_t> field_id;
  DataTypePtr type;  // default columnar form
  // False only when the element is marked required.
  bool nullable = true;
};

// How a column chunk is read: in ranges of `first` bytes, doubling up to
// `max`; with `keep_indices`, dictionary-encoded values stay indices until a
// batch takes them (a chunk read whole expands them at once, the cheaper).
struct ChunkReading {
  // Size of the first file read for a chunk in bytes; open_chunk clamps it to between 1 and max.
  int64_t first = 0;
  int64_t max = 0;
  bool keep_indices = false;
};

// One column chunk, read through a window of the file and decoded a page at
// a time into `pending`, from which batches take their levels.
struct ChunkCursor {
  // The column's dotted leaf path.
  std::string name;  // the column's path, for messages
  const ColumnMetaData* meta = nullptr;
  const Node* leaf = nullptr;
  // The chunk's byte range in the file, starting at the dictionary page when that page comes
  // first.
  int64_t start = 0, end = 0;  // the chunk's bytes in the file
  // Holds file bytes from window_offset on; fill drops consumed bytes and appends new reads.
  std::string window;          // file bytes from window_offset
  int64_t window_offset = 0;
  size_t pos = 0;  // the next page header, in window
  // Size of the next file read, doubling after each read until it reaches max_read.
  int64_t next_read = 0, max_read = 0;
  bool keep_indices = false;
  // Sum of the levels of decoded data pages, compared with the chunk's num_values to tell when the
  // chunk is done.
  int64_t levels_read = 0;  // decoded from the chunk so far
  // Values of the chunk's dictionary page; take drops them once the chunk is complete and nothing
  // is left pending.
  std::optional<LeafData> dict;
  // Decoded levels and values; those before first_level / first_value are taken.
  LeafData pending;
  // Levels and values already handed to batches; next_page drops them before decoding more.
  int64_t first_level = 0, first_value = 0;
  // Row starts counted from first_level up to scan_level (repeated leaves).
  int64_t scan_level = 0, scan_rows = 0;

  // File offset of the next page header.
  int64_t offset() const { return window_offset + static_cast<int64_t>(pos); }
  // True once data pages have supplied every value the chunk metadata declares.
  bool complete() const { return levels_read == meta->num_values; }
  // Levels decoded but not yet taken by a batch.
  int64_t held_levels() const { return pending.levels - first_level; }
};

// The columns of one row group under a projection, and how many rows are read.
struct RowGroupCursor {
  // One projected field: its column and the cursors for its one or two leaf chunks.
  struct Source {
    const TopColumn* column = nullptr;  // null: the file lacks the field
    ChunkCursor main;                   // the leaf, or a map's keys
    ChunkCursor values;                 // a map's values
  };
  // The row group's index, kept for error context.
  int rg = 0;
  columnar::SchemaPtr projection;
  std::vector<Source> sources;  // one per projected field
  // Rows in the group and the first row the next batch reads.
  int64_t rows = 0, next_row = 0;
};

}  // namespace

// ---- the reader ----

class FileReader::Impl {
 public:
  // Keeps the file and options; nothing is read until open().
  Impl(std::shared_ptr<RandomAccessFile> file, ReaderOptions options) : file_(std::move(file)), options_(options) {}

  base::Status open();
  const FileMetaData& metadata() const { return meta_; }
  const columnar::SchemaPtr& schema() const { return schema_; }
  base::Result<bool> might_contain(int rg, int32_t field_id, const StatValue& value) const;
  base::Result<RowGroupCursor> open_row_group(int rg, const columnar::SchemaPtr& projection, ChunkReading reading);
  // The next `rows` rows; the last batch also reads each chunk to its end and checks its counts.
  base::Result<columnar::RecordBatchPtr> read_batch(RowGroupCursor& cursor, int64_t rows);

 private:
  // Schema element for a tree node, found through the node's element index.
  const SchemaElement& element(int node) const { return meta_.schema[static_cast<size_t>(tree_.nodes[static_cast<size_t>(node)].element)]; }
  const Node& node(int i) const { return tree_.nodes[static_cast<size_t>(i)]; }
  base::Status build_columns();
  const TopColumn* find(const columnar::Field& field) const;
  const TopColumn* find_by_id(int32_t id) const;
  base::Result<ChunkCursor> open_chunk(int rg, int node_index, ChunkReading reading) const;
  base::Status fill(ChunkCursor& c, size_t bytes);
  base::Status next_page(ChunkCursor& c);
  // Decodes pages until `enough()` or the chunk's last value.
  template <class Enough>
  base::Status decode_until(ChunkCursor& c, Enough enough);
  base::Status decode_page(const PageHeader& h, std::string_view raw, int64_t header_offset, int64_t data_offset,
                           const ColumnMetaData& meta, const Node& leaf, LeafData& out, std::optional<LeafData>& dict,
                           int64_t levels_read, bool keep_indices);
  base::Result<ArrayPtr> read_flat(ChunkCursor& c, const columnar::Field& field, int64_t rows, int64_t group_rows,
                                   bool last);
  base::Result<ArrayPtr> read_map(ChunkCursor& keys, ChunkCursor& values, const columnar::Field& field, int64_t rows,
                                  int64_t first_row, int64_t group_rows, bool last);

  // Shared with the caller; every read goes through read_at.
  std::shared_ptr<RandomAccessFile> file_;
  ReaderOptions options_;
  int64_t file_size_ = 0;
  // Offset of the first footer byte; column chunks must end at or before it.
  int64_t data_end_ = 0;  // where the footer starts
  FileMetaData meta_;
  SchemaTree tree_;
  std::vector<TopColumn> columns_;
  // Set when any top-level element carries a field id; from then on find matches fields by id
  // instead of name.
  bool has_field_ids_ = false;
  columnar::SchemaPtr schema_;
  // Reused decompression targets; page views into them last only until the next page is decoded.
  std::string page_buffer_, values_buffer_;
};

// Validates the file's frame, decodes the footer and schema, checks each row group's shape, then
// derives the columns.
base::Status FileReader::Impl::open() {
  file_size_ = VELUN_TRY(file_->size());
  // 12 bytes is the smallest frame: 4 bytes of magic at the start, then a 4-byte footer length and
  // 4 more bytes of magic at the end.
  if (file_size_ < 12) return base::failf("not a Parquet file: {} bytes is shorter than the 12-byte frame", file_size_);
  std::string head = VELUN_TRY(file_->read_at(0, 4));
  if (head != "PAR1") return base::fail("not a Parquet file: wrong magic at file offset 0");
  std::string tail = VELUN_TRY(file_->read_at(file_size_ - 8, 8));
  // The last 4 bytes must be the magic; "PARE" there gets its own message for encrypted files.
  if (tail.substr(4) != "PAR1") {
    if (tail.substr(4) == "PARE") return base::fail("encrypted Parquet files are not supported");
    return base::failf("not a Parquet file: wrong magic at file offset {}", file_size_ - 4);
  }
  // The footer length comes from the 4 bytes just before the trailing magic, read as uint32, so it
  // is never negative.
  const int64_t footer_length = encoding::load_le32(tail.data());
  // The footer ends right before the last 8 bytes: a 100-byte file with an 88-byte footer has
  // data_end_ 4.
  data_end_ = file_size_ - 8 - footer_length;
  // The footer may not cover the leading magic; in a 100-byte file, an 89-byte footer gives
  // data_end_ 3 and fails.
  if (data_end_ < 4) {
    return base::failf("footer length {} at file offset {} runs past the start of the file", footer_length, file_size_ - 8);
  }
  if (footer_length > options_.max_footer_bytes) {
    return base::failf("footer of {} bytes at file offset {} exceeds the limit of {}", footer_length, data_end_,
                       options_.max_footer_bytes);
  }
  std::string footer = VELUN_TRY(file_->read_at(data_end_, footer_length));
  // The offset argument lets footer errors name file positions.
  meta_ = VELUN_TRY_CTX("read footer", decode_file_metadata(footer, data_end_));
  if (meta_.encrypted) return base::fail("encrypted Parquet files are not supported");
  VELUN_TRY_CTX("read schema", SchemaBuilder(meta_.schema, tree_).build());
  // Every row group needs one chunk per schema leaf, because open_chunk indexes chunks by leaf
  // number without further checks.
  for (size_t i = 0; i < meta_.row_groups.size(); ++i) {
    const RowGroup& rg = meta_.row_groups[i];
    if (rg.columns.size() != tree_.leaves.size()) {
      return base::failf("row group {} has {} column chunks, the schema {} columns", i, rg.columns.size(), tree_.leaves.size());
    }
    if (rg.num_rows < 0) return base::failf("row group {} has {} rows", i, rg.num_rows);
  }
  return build_columns();
}

// Walks the root's direct children and keeps those it can read, filling columns_ and the schema's
// fields in step; unreadable children are skipped and appear in neither.
base::Status FileReader::Impl::build_columns() {
  std::vector<columnar::FieldPtr> fields;
  for (int child : node(0).children) {
    const SchemaElement& e = element(child);
    TopColumn column;
    column.node = child;
    column.field_id = e.field_id;
    // Anything not marked required, including a missing repetition, reads as nullable.
    column.nullable = e.repetition.value_or(Repetition::kOptional) != Repetition::kRequired;
    // Set before the skips below, so even an unreadable column's id makes lookups go by id.
    if (e.field_id) has_field_ids_ = true;
    if (e.repetition == Repetition::kRepeated) continue;  // a legacy list
    // Field ids travel as key-value metadata under kFieldIdKey, as the decimal text of the id.
    auto metadata = [](const SchemaElement& el) {
      return el.field_id ? columnar::KeyValueMetadata{{std::string(kFieldIdKey), std::to_string(*el.field_id)}}
                         : columnar::KeyValueMetadata{};
    };
    const Node& n = node(child);
    if (n.leaf >= 0) {
      auto type = default_type(e);
      if (!type) continue;  // malformed annotation: the column stays unreadable
      column.type = *type;
    } else {
      const bool annotated = e.converted_type == ConvertedType::kMap || e.converted_type == ConvertedType::kMapKeyValue ||
                             e.logical_type.kind == LogicalType::kMap;
      // A map must be annotated and have exactly one child: the repeated key-value group.
      if (!annotated || n.children.size() != 1) continue;
      const Node& entries = node(n.children[0]);
      const SchemaElement& ee = element(n.children[0]);
      // The key-value group must be repeated and have exactly two children, taken as key then
      // value.
      if (ee.repetition != Repetition::kRepeated || entries.children.size() != 2) continue;
      const int k = entries.children[0], v = entries.children[1];
      // Both the key and the value must be primitive leaves; nested values are not read.
      if (node(k).leaf < 0 || node(v).leaf < 0) continue;
      const SchemaElement& ke = element(k);
      const SchemaElement& ve = element(v);
      // The key must be required, and the value may be required or optional but not repeated.
      if (ke.repetition != Repetition::kRequired || ve.repetition == Repetition::kRepeated) continue;
      auto kt = default_type(ke);
      auto vt = default_type(ve);
      if (!kt || !vt) continue;
      column.is_map = true;
      column.key_node = k;
      column.value_node = v;
      auto key = columnar::field(ke.name, *kt, false, metadata(ke));
      auto value = columnar::field(ve.name, *vt, ve.repetition != Repetition::kRequired, metadata(ve));
      // The key-value struct is named "key_value" and is non-nullable, as are its keys.
      column.type = columnar::map(columnar::field("key_value", columnar::struct_({key, value}), false), false);
    }
    fields.push_back(columnar::field(e.name, column.type, column.nullable, metadata(e)));
    columns_.push_back(std::move(column));
  }
  std::vector<std::pair<std::string, std::string>> kv;
  // Metadata entries without a value map to empty strings.
  for (const auto& entry : meta_.key_value_metadata) kv.emplace_back(entry.key, entry.value.value_or(""));
  schema_ = columnar::schema(std::move(fields), columnar::KeyValueMetadata(std::move(kv)));
  return {};
}

// Returns the first column with this id, or null.
const TopColumn* FileReader::Impl::find_by_id(int32_t id) const {
  for (const auto& c : columns_) {
    if (c.field_id == id) return &c;
  }
  return nullptr;
}

// When the file has ids and the field yields one, only the id is matched, with no fall back to
// names; otherwise the first column whose element name equals the field name wins.
const TopColumn* FileReader::Impl::find(const columnar::Field& field) const {
  auto id = field_id_of(field);
  if (has_field_ids_ && id && *id) return find_by_id(**id);
  for (const auto& c : columns_) {
    if (element(c.node).name == field.name()) return &c;
  }
  return nullptr;
}

// Checks one leaf chunk of row group `rg` against the schema and file bounds and sets up a cursor
// positioned at its first page.
base::Result<ChunkCursor> FileReader::Impl::open_chunk(int rg, int node_index, ChunkReading reading) const {
  const Node& leaf = node(node_index);
  const SchemaElement& e = element(node_index);
  // Chunks are indexed by the leaf's column number, which open checked is within range.
  const ColumnChunk& chunk = meta_.row_groups[static_cast<size_t>(rg)].columns[static_cast<size_t>(leaf.leaf)];
  ChunkCursor c;
  c.name = fmt::format("{}", fmt::join(leaf.path, "."));
  if (chunk.file_path) return base::failf("column {}: column chunks in other files are not supported", base::quote(c.name));
  if (!chunk.meta_data) return base::failf("column {}: column chunk lacks its metadata", base::quote(c.name));
  const ColumnMetaData& meta = *chunk.meta_data;
  // The chunk's physical type must match the schema's, since decoding follows the schema.
  if (meta.type != *e.type) {
    return base::failf("column {}: chunk type {} differs from the schema's {}", base::quote(c.name), physical_name(meta.type),
                       physical_name(*e.type));
  }
  int64_t start = meta.data_page_offset;
  // The chunk starts at the dictionary page when one is recorded at a positive offset before the
  // first data page.
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset > 0 && *meta.dictionary_page_offset < start) {
    start = *meta.dictionary_page_offset;
  }
  const int64_t length = meta.total_compressed_size;
  // The chunk must lie between the leading magic and data_end_; the subtraction in the last test
  // avoids overflowing start + length.
  if (start < 4 || length < 0 || start > data_end_ || length > data_end_ - start) {
    return base::failf("column {}: chunk of {} bytes at file offset {} lies outside the data", base::quote(c.name), length, start);
  }
  if (meta.num_values < 0) return base::failf("column {}: chunk has {} values", base::quote(c.name), meta.num_values);
  c.pending.physical = *e.type;
  c.pending.type_length = e.type_length.value_or(0);
  if (c.pending.physical == PhysicalType::kFixedLenByteArray && c.pending.type_length <= 0) {
    return base::failf("column {}: FIXED_LEN_BYTE_ARRAY without a length", base::quote(c.name));
  }
  c.meta = &meta;
  c.leaf = &leaf;
  c.start = c.window_offset = start;
  c.end = start + length;
  // Read sizes are at least 1 byte; a requested first size of 0 becomes 1, and one above max is
  // capped at max.
  c.max_read = std::max<int64_t>(reading.max, 1);
  c.next_read = std::clamp<int64_t>(reading.first, 1, c.max_read);
  c.keep_indices = reading.keep_indices;
  return c;
}

// Makes the window hold `bytes` from the cursor on, reading the next range.
base::Status FileReader::Impl::fill(ChunkCursor& c, size_t bytes) {
  // Bytes already held past the cursor; if enough are held, nothing is read.
  const size_t held = c.window.size() - c.pos;
  if (held >= bytes) return {};
  // Consumed bytes are dropped and window_offset moves by the same amount, so offset() is
  // unchanged.
  c.window.erase(0, c.pos);
  c.window_offset += static_cast<int64_t>(c.pos);
  c.pos = 0;
  // First file byte not yet in the window.
  const int64_t from = c.window_offset + static_cast<int64_t>(held);
  const auto missing = static_cast<int64_t>(bytes - held);
  // A request that would need bytes past the chunk's end means a page claims more than the chunk
  // holds.
  if (missing > c.end - from) return std::unexpected(at(from, "column chunk ends inside a page"));
  // Reads at least the missing bytes, otherwise next_read, but never past the chunk: with 10 held,
  // 64 needed, next_read 4096 and 100000 left, it reads 4096.
  std::string read = VELUN_TRY(file_->read_at(from, std::min(std::max(missing, c.next_read), c.end - from)));
  if (c.window.empty()) {
    c.window = std::move(read);
  } else {
    c.window += read;
  }
  // Doubles the read size up to max_read; testing against max_read/2 avoids overflowing
  // 2*next_read when max_read is INT64_MAX. With max 1000: 400, 800, then 1000.
  c.next_read = c.next_read > c.max_read / 2 ? c.max_read : 2 * c.next_read;
  return {};
}

// Decodes the page at the cursor into `pending`, reading file bytes as needed, and frees the
// window once the chunk's last value is decoded.
base::Status FileReader::Impl::next_page(ChunkCursor& c) {
  // The untaken tail is copied to a fresh LeafData so taken levels stop holding memory; scan_level
  // is rebased by the same amount.
  if (c.first_level > 0) {  // drop what earlier batches took
    c.pending = c.pending.slice(c.first_level, c.held_levels(), c.first_value, c.pending.value_count() - c.first_value);
    c.scan_level -= c.first_level;
    c.first_level = c.first_value = 0;
  }
  const int64_t header_offset = c.offset();
  const int64_t left = c.end - header_offset;
  size_t header_size = 0;
  PageHeader h;
  for (;;) {
    // A header is short but unbounded: read on until it decodes or the chunk ends.
    const std::string_view held = std::string_view(c.window).substr(c.pos);
    auto header = decode_page_header(held, header_offset, &header_size);
    if (header) {
      h = std::move(*header);
      break;
    }
    // When everything left in the chunk is already held and the header still fails, the decode
    // error is final.
    if (static_cast<int64_t>(held.size()) == left) {
      return std::unexpected(std::move(header).error().context(fmt::format("page header at file offset {}", header_offset)));
    }
    // Grows the held bytes to double, at least 64, but never past the chunk's end.
    VELUN_TRY(fill(c, static_cast<size_t>(std::min<int64_t>(left, std::max<int64_t>(2 * static_cast<int64_t>(held.size()), 64)))));
  }
  const int64_t data_offset = header_offset + static_cast<int64_t>(header_size);
  // The page body must fit within the chunk after its header.
  if (h.compressed_page_size < 0 || h.compressed_page_size > left - static_cast<int64_t>(header_size)) {
    return std::unexpected(at(header_offset, fmt::format("page of {} bytes overruns its column chunk", h.compressed_page_size)));
  }
  // Caps the uncompressed size before decompression allocates for it.
  if (h.uncompressed_page_size < 0 || h.uncompressed_page_size > options_.max_page_bytes) {
    return std::unexpected(at(header_offset, fmt::format("page of {} uncompressed bytes exceeds the limit of {}",
                                                         h.uncompressed_page_size, options_.max_page_bytes)));
  }
  const size_t page_size = header_size + static_cast<size_t>(h.compressed_page_size);
  // The whole page, header included, must be in the window before decoding.
  VELUN_TRY(fill(c, page_size));
  // View into the window; it stays valid only until the window next changes.
  const std::string_view raw = std::string_view(c.window).substr(c.pos + header_size, static_cast<size_t>(h.compressed_page_size));
  const int64_t before = c.pending.levels;
  VELUN_TRY(decode_page(h, raw, header_offset, data_offset, *c.meta, *c.leaf, c.pending, c.dict, c.levels_read,
                        c.keep_indices));
  c.pos += page_size;
  // levels_read grows by the levels this page added; dictionary pages add none.
  c.levels_read += c.pending.levels - before;
  // Once complete, the window is released, with its offset kept so offset() still points at the
  // chunk's end position.
  if (c.complete()) {  // nothing more is read from this chunk
    c.window_offset = c.offset();
    c.pos = 0;
    std::string().swap(c.window);
  }
  return {};
}

// Keeps decoding pages until the predicate holds or every value of the chunk has been decoded.
template <class Enough>
base::Status FileReader::Impl::decode_until(ChunkCursor& c, Enough enough) {
  while (!enough() && !c.complete()) {
    // Reaching the chunk's end before all declared values were decoded means the metadata and the
    // pages disagree.
    if (c.offset() == c.end) {
      return base::failf("column {}: chunk at file offset {} holds {} values, its metadata says {}", base::quote(c.name),
                         c.start, c.levels_read, c.meta->num_values);
    }
    VELUN_TRY_CTX(fmt::format("column {}", base::quote(c.name)), next_page(c));
  }
  return {};
}

namespace {

// Moves the next `levels` levels and their values out of the cursor.
LeafData take(ChunkCursor& c, int64_t levels) {
  // Only levels equal to max_def carry a value, so for definition levels {1,0,1} with max 1, three
  // levels take 2 values.
  const int16_t max_def = c.leaf->max_def;
  int64_t values = levels;
  // For a leaf without definition levels every level is a value.
  if (max_def > 0) {
    const auto from = c.pending.def.begin() + c.first_level;
    values = std::count(from, from + levels, max_def);
  }
  LeafData out;
  // Taking everything pending moves it out instead of copying, leaving a fresh LeafData with the
  // same physical type and length.
  if (c.first_level == 0 && levels == c.pending.levels) {
    out = std::move(c.pending);
    c.pending = LeafData();
    c.pending.physical = out.physical;
    c.pending.type_length = out.type_length;
    c.first_level = c.first_value = 0;
  } else {
    // Otherwise the range is copied and the taken marks advance.
    out = c.pending.slice(c.first_level, levels, c.first_value, values);
    c.first_level += levels;
    c.first_value += values;
  }
  // Row scanning restarts at the new first level, since the rows just counted were taken.
  c.scan_level = c.first_level;
  c.scan_rows = 0;
  // Indices become values here, so callers of take always get physical values.
  if (out.indexed) out.expand(*c.dict);
  // The dictionary is released only when the chunk has no more pages and nothing is pending that
  // could need it.
  if (c.complete() && c.held_levels() == 0) c.dict.reset();
  return out;
}

// The levels from first_level that make up the next `rows` rows of a
// repeated leaf, once the cursor holds all of them; -1 until then.
int64_t levels_of_rows(ChunkCursor& c, int64_t rows) {
  // Row boundaries come only from repetition levels, so this needs a repeated leaf.
  const std::vector<int16_t>& rep = c.pending.rep;
  // A level with repetition 0 starts a row; when start number rows+1 is reached, the levels before
  // it are exactly `rows` rows. With rep {0,1,0,0,1} and rows 2, starts are at 0, 2 and 3, so it
  // returns 3. Progress stays in the cursor, so later calls resume instead of rescanning.
  for (; c.scan_level < c.pending.levels; ++c.scan_level) {
    if (rep[static_cast<size_t>(c.scan_level)] != 0) continue;
    if (c.scan_rows == rows) return c.scan_level - c.first_level;
    ++c.scan_rows;
  }
  // At the chunk's end the last row has no following start, so all held levels count once exactly
  // `rows` row starts were seen.
  return c.complete() && c.scan_rows == rows ? c.held_levels() : -1;
}

}  // namespace

// Decodes one page into `out`, or into `dict` for a dictionary page, checking its counts against
// the chunk and the reader's limits.
base::Status FileReader::Impl::decode_page(const PageHeader& h, std::string_view raw, int64_t header_offset,
                                           int64_t data_offset, const ColumnMetaData& meta, const Node& leaf,
                                           LeafData& out, std::optional<LeafData>& dict, int64_t levels_read,
                                           bool keep_indices) {
  // No chunk may decode more levels than its metadata's num_values.
  const int64_t max_levels = meta.num_values;
  switch (h.type) {
    case PageType::kDictionaryPage: {
      if (!h.dictionary_page_header) return std::unexpected(at(header_offset, "dictionary page without its header"));
      // A chunk may have only one dictionary page, and every later dictionary-encoded page uses
      // it.
      if (dict) return std::unexpected(at(header_offset, "second dictionary page in a column chunk"));
      const auto& d = *h.dictionary_page_header;
      if (d.num_values < 0 || d.num_values > options_.max_page_values) {
        return std::unexpected(at(header_offset, fmt::format("dictionary of {} values", d.num_values)));
      }
      if (d.encoding != Encoding::kPlain && d.encoding != Encoding::kPlainDictionary) {
        return std::unexpected(at(header_offset, "dictionary page not PLAIN-encoded"));
      }
      // decode_plain copies the values out of page_buffer_, so reusing that buffer for later pages
      // leaves the dictionary intact.
      VELUN_TRY(decompress(meta.codec, raw, h.uncompressed_page_size, page_buffer_, data_offset));
      LeafData& values = dict.emplace();
      values.physical = out.physical;
      values.type_length = out.type_length;
      return decode_plain(page_buffer_, d.num_values, values, data_offset);
    }
    case PageType::kDataPage:
    case PageType::kDataPageV2:
      break;
    default:
      return {};  // index pages carry nothing to read
  }

  const bool v2 = h.type == PageType::kDataPageV2;
  if (v2 ? !h.data_page_header_v2 : !h.data_page_header) return std::unexpected(at(header_offset, "data page without its header"));
  const int32_t num_values = v2 ? h.data_page_header_v2->num_values : h.data_page_header->num_values;
  const Encoding value_encoding = v2 ? h.data_page_header_v2->encoding : h.data_page_header->encoding;
  if (num_values < 0 || num_values > options_.max_page_values) {
    return std::unexpected(at(header_offset, fmt::format("page declares {} values, the limit is {}", num_values, options_.max_page_values)));
  }
  // levels_read counts the levels before this page.
  if (levels_read + num_values > max_levels) {
    return std::unexpected(at(header_offset, fmt::format("pages hold more than the {} values of their column chunk", max_levels)));
  }

  std::string_view rep_data, def_data, values;
  int64_t rep_offset = data_offset, def_offset = data_offset, values_offset = data_offset;
  // In V2 pages the repetition and definition levels come first and are never compressed; only the
  // values after them may be.
  if (v2) {
    const auto& d = *h.data_page_header_v2;
    // Level lengths must be non-negative, fit in the raw bytes and fit the uncompressed size; the
    // sum is done in uint64 for the raw-size test.
    if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0 ||
        static_cast<uint64_t>(d.repetition_levels_byte_length) + static_cast<uint64_t>(d.definition_levels_byte_length) > raw.size() ||
        d.repetition_levels_byte_length + d.definition_levels_byte_length > h.uncompressed_page_size) {
      return std::unexpected(at(header_offset, "level lengths overrun the page"));
    }
    const auto rep_len = static_cast<size_t>(d.repetition_levels_byte_length);
    const auto def_len = static_cast<size_t>(d.definition_levels_byte_length);
    rep_data = raw.substr(0, rep_len);
    def_data = raw.substr(rep_len, def_len);
    def_offset = data_offset + static_cast<int64_t>(rep_len);
    values_offset = def_offset + static_cast<int64_t>(def_len);
    std::string_view compressed = raw.substr(rep_len + def_len);
    // The uncompressed size covers the levels too, so the values get what remains.
    const int64_t values_size = h.uncompressed_page_size - static_cast<int64_t>(rep_len + def_len);
    // Values stored uncompressed, through the page flag or the chunk's codec, are used in place
    // and must match the declared size exactly.
    if (d.is_compressed && meta.codec != Codec::kUncompressed) {
      VELUN_TRY(decompress(meta.codec, compressed, values_size, values_buffer_, values_offset));
      values = values_buffer_;
    } else {
      if (static_cast<int64_t>(compressed.size()) != values_size) {
        return std::unexpected(at(header_offset, "uncompressed page size disagrees with its data"));
      }
      values = compressed;
    }
  } else {
    // In V1 pages the whole body is decompressed, then carries each level stream behind its own
    // 4-byte length, repetition first, then definition.
    VELUN_TRY(decompress(meta.codec, raw, h.uncompressed_page_size, page_buffer_, data_offset));
    std::string_view body = page_buffer_;
    size_t p = 0;
    auto take_levels = [&](Encoding enc, int16_t max_level, std::string_view& levels, int64_t& offset) -> base::Status {
      // A level stream exists only when the leaf's maximum for it is above zero.
      if (max_level == 0) return {};
      // Only RLE level streams are read; any other declared encoding fails.
      if (enc != Encoding::kRle) {
        return std::unexpected(at(data_offset, fmt::format("unsupported level encoding {}", static_cast<int>(enc))));
      }
      if (body.size() - p < 4) return std::unexpected(at(data_offset + static_cast<int64_t>(p), "truncated level length"));
      uint32_t len = encoding::load_le32(body.data() + p);
      p += 4;
      if (len > body.size() - p) return std::unexpected(at(data_offset + static_cast<int64_t>(p), fmt::format("levels of {} bytes overrun the page", len)));
      levels = body.substr(p, len);
      offset = data_offset + static_cast<int64_t>(p);
      p += len;
      return {};
    };
    VELUN_TRY(take_levels(h.data_page_header->repetition_level_encoding, leaf.max_rep, rep_data, rep_offset));
    VELUN_TRY(take_levels(h.data_page_header->definition_level_encoding, leaf.max_def, def_data, def_offset));
    values = body.substr(p);
    values_offset = data_offset + static_cast<int64_t>(p);
  }

  // Levels.
  const auto start = static_cast<size_t>(out.levels);
  // Without definition levels every level holds a value.
  int64_t present = num_values;
  // Levels decode at the bit width of their maximum, so max 2 uses 2 bits, and each value is then
  // checked against the maximum.
  auto decode_levels = [&](std::string_view data, int16_t max_level, std::vector<int16_t>& levels, int64_t offset,
                           const char* kind) -> base::Status {
    levels.resize(start + static_cast<size_t>(num_values));
    VELUN_TRY(encoding::decode_rle(data, encoding::bit_width(static_cast<uint64_t>(max_level)), num_values,
                                   levels.data() + start, offset));
    for (size_t i = start; i < levels.size(); ++i) {
      if (levels[i] > max_level) {
        return std::unexpected(at(offset, fmt::format("{} level {} above the maximum {}", kind, levels[i], max_level)));
      }
    }
    return {};
  };
  if (leaf.max_rep > 0) {
    VELUN_TRY(decode_levels(rep_data, leaf.max_rep, out.rep, rep_offset, "repetition"));
    // A page must begin at a row start, which keeps rows from straddling the page boundary.
    if (num_values > 0 && out.rep[start] != 0) return std::unexpected(at(rep_offset, "page starts inside a row"));
  }
  if (leaf.max_def > 0) {
    VELUN_TRY(decode_levels(def_data, leaf.max_def, out.def, def_offset, "definition"));
    // Counts the levels at max_def in this page only, which is how many values the page must hold.
    present = std::count(out.def.begin() + static_cast<std::ptrdiff_t>(start), out.def.end(), leaf.max_def);
  }
  out.levels += num_values;

  const int64_t before = out.value_count();
  const LeafData* dictionary = dict ? &*dict : nullptr;
  // The value decoders are given the present count, not num_values, because null levels store no
  // value.
  VELUN_TRY(decode_values(value_encoding, values, present, out, dictionary, values_offset, keep_indices));
  // The decoded value count must match the levels exactly; any other count would misplace values
  // in assemble.
  if (out.value_count() - before != present) {
    return std::unexpected(at(values_offset, fmt::format("page decoded {} values, its levels need {}", out.value_count() - before, present)));
  }
  return {};
}

// Takes `rows` rows of a non-repeated leaf, where each level is one row, and assembles them as the
// field's type.
base::Result<ArrayPtr> FileReader::Impl::read_flat(ChunkCursor& c, const columnar::Field& field, int64_t rows,
                                                   int64_t group_rows, bool last) {
  VELUN_TRY(decode_until(c, [&] { return c.held_levels() >= rows; }));
  // The last batch reads the chunk to its end so that extra levels beyond the row group's rows are
  // detected.
  if (last) VELUN_TRY(decode_until(c, [] { return false; }));
  if (c.held_levels() < rows || (last && c.held_levels() != rows)) {
    return base::failf("column {}: chunk holds {} rows, its row group {}", base::quote(field.name()), c.levels_read, group_rows);
  }
  const Node& n = *c.leaf;
  LeafData d = take(c, rows);
  // A required leaf gets no definition levels; otherwise a row is present at the leaf's max_def.
  Presence p{n.max_def > 0 ? d.def.data() : nullptr, n.max_def, rows};
  return assemble(d, p, field.type(), Column{field.name(), &meta_.schema[static_cast<size_t>(n.element)]});
}

// Takes `rows` map rows from a key cursor and a value cursor and builds a MapArray; the two
// cursors must stay level for level in step.
base::Result<ArrayPtr> FileReader::Impl::read_map(ChunkCursor& key_cursor, ChunkCursor& value_cursor,
                                                  const columnar::Field& field, int64_t rows, int64_t first_row,
                                                  int64_t group_rows, bool last) {
  // Map columns can only be read as a map type with key and item fields.
  if (field.type()->id() != TypeId::Map) {
    return base::failf("column {}: cannot read a Parquet map as {}", base::quote(field.name()), field.type()->to_string());
  }
  const auto& map_type = static_cast<const columnar::MapType&>(*field.type());
  if (!map_type.has_key_and_item()) return base::failf("map column {} must have key and value fields", base::quote(field.name()));
  // The rows end where the keys' next row starts; the values follow the keys level for level.
  int64_t levels = -1;
  // The last batch decodes the whole key chunk first, so levels_of_rows can use the chunk's end as
  // the last row's end.
  if (last) {
    VELUN_TRY(decode_until(key_cursor, [] { return false; }));
    levels = levels_of_rows(key_cursor, rows);
  } else {
    // The lambda stores each levels_of_rows result in `levels`, so the value that ended the loop
    // is kept.
    VELUN_TRY(decode_until(key_cursor, [&] { return (levels = levels_of_rows(key_cursor, rows)) >= 0; }));
  }
  if (levels < 0) {
    return base::failf("column {}: chunk holds {} rows, its row group {}", base::quote(field.name()),
                       first_row + key_cursor.scan_rows, group_rows);
  }
  // On the last batch, held levels beyond the counted rows mean the chunk has more rows than the
  // group.
  if (last && key_cursor.held_levels() != levels) {
    return base::failf("column {}: chunk holds more rows than its row group's {}", base::quote(field.name()), group_rows);
  }
  // Values are decoded to the same level count as the keys; they cannot be counted in rows on
  // their own.
  VELUN_TRY(decode_until(value_cursor, [&] { return value_cursor.held_levels() >= levels; }));
  if (last) VELUN_TRY(decode_until(value_cursor, [] { return false; }));
  if (value_cursor.held_levels() < levels || (last && value_cursor.held_levels() != levels)) {
    return base::failf("column {}: key and value levels disagree", base::quote(field.name()));
  }
  LeafData keys = take(key_cursor, levels);
  LeafData values = take(value_cursor, levels);
  const Node& kn = *key_cursor.leaf;
  const Node& vn = *value_cursor.leaf;
  // Since the key is required, a level at its max_def is exactly an entry.
  const int16_t entry_level = kn.max_def;  // the key is required
  // One level below an entry is a present but empty map; anything lower is a null map. For an
  // optional map the key's max_def is 2: 0 is null, 1 is empty, 2 is an entry. A required map has
  // max_def 1, so 0 means empty and the map is never null.
  const int16_t map_level = static_cast<int16_t>(entry_level - 1);
  // Keys and values must share every repetition level, as they describe the same entries.
  if (keys.levels != values.levels || keys.rep != values.rep) {
    return base::failf("column {}: key and value levels disagree", base::quote(field.name()));
  }
  std::vector<int32_t> offsets;
  offsets.reserve(static_cast<size_t>(rows) + 1);
  offsets.push_back(0);
  std::vector<uint8_t> validity(static_cast<size_t>(columnar::bits::bytes_for(rows)), 0);
  int64_t map_nulls = 0;
  std::vector<int16_t> value_def;  // per entry: 1 when the value is present
  int64_t row = -1;
  int64_t entries = 0;
  // Each repetition 0 starts a row, and the previous row's offset is closed when the next row
  // starts.
  for (int64_t k = 0; k < keys.levels; ++k) {
    if (keys.rep[static_cast<size_t>(k)] == 0) {
      if (row >= 0) offsets.push_back(static_cast<int32_t>(entries));
      if (++row >= rows) return base::failf("column {}: chunk holds more rows than its row group's {}", base::quote(field.name()), rows);
      const int16_t def = keys.def[static_cast<size_t>(k)];
      // A null map adds no entry and leaves its validity bit clear; its offsets span zero entries.
      if (def < map_level) {
        ++map_nulls;
        continue;
      }
      columnar::bits::set(validity.data(), row);
      // An empty map is valid but adds no entry.
      if (def == map_level) continue;
    }
    // Continuation levels within a row must each be an entry.
    if (keys.def[static_cast<size_t>(k)] != entry_level) {
      return base::failf("column {}: map entry without a key at level {}", base::quote(field.name()), k);
    }
    // The value's definition level must reach the entry's level wherever the key defines an entry.
    if (values.def[static_cast<size_t>(k)] < entry_level) {
      return base::failf("column {}: map value levels disagree with its keys", base::quote(field.name()));
    }
    if (++entries > INT32_MAX) return base::failf("column {}: more than 2^31 map entries", base::quote(field.name()));
    // Records per entry whether the value is present, for the value array's validity.
    value_def.push_back(values.def[static_cast<size_t>(k)] == vn.max_def ? 1 : 0);
  }
  // Closes the last row's offset; with no rows, offsets stay {0}.
  if (row >= 0) offsets.push_back(static_cast<int32_t>(entries));
  if (row + 1 != rows) {
    return base::failf("column {}: chunk holds {} rows, its row group {}", base::quote(field.name()), row + 1, rows);
  }
  // Keys are required, so there must be one key value per entry.
  if (keys.value_count() != entries) return base::failf("column {}: {} keys for {} entries", base::quote(field.name()), keys.value_count(), entries);
  const Column key_column{field.name() + ".key", &meta_.schema[static_cast<size_t>(kn.element)]};
  const Column value_column{field.name() + ".value", &meta_.schema[static_cast<size_t>(vn.element)]};
  // Keys are assembled with no nulls.
  ArrayPtr key_array = VELUN_TRY(assemble(keys, Presence{nullptr, 0, entries}, map_type.key_type(), key_column));
  // An optional value has one definition level more than the key.
  const bool value_optional = vn.max_def > kn.max_def;
  // value_def holds 0/1 flags, so present_level 1 marks a present value.
  ArrayPtr value_array = VELUN_TRY(assemble(values, Presence{value_optional ? value_def.data() : nullptr, 1, entries},
                                            map_type.item_type(), value_column));
  auto entries_array = std::make_shared<columnar::StructArray>(map_type.entries_field()->type(), entries,
                                                               std::vector<ArrayPtr>{key_array, value_array});
  // The validity buffer is attached only when some map is null.
  BufferPtr validity_buffer = map_nulls ? Buffer::from_vector(std::move(validity)) : nullptr;
  return ArrayPtr(std::make_shared<columnar::MapArray>(field.type(), rows, Buffer::from_vector(std::move(offsets)),
                                                       std::move(entries_array), std::move(validity_buffer), map_nulls));
}

// Checks the row group and its declared row count, then opens one cursor per leaf chunk that the
// projection needs.
base::Result<RowGroupCursor> FileReader::Impl::open_row_group(int rg, const columnar::SchemaPtr& projection,
                                                             ChunkReading reading) {
  if (rg < 0 || static_cast<size_t>(rg) >= meta_.row_groups.size()) {
    return base::failf("row group {} does not exist; the file has {}", rg, meta_.row_groups.size());
  }
  RowGroupCursor cursor;
  cursor.rg = rg;
  cursor.projection = projection;
  cursor.rows = meta_.row_groups[static_cast<size_t>(rg)].num_rows;
  // Caps a group's declared row count before any buffer is sized by it.
  if (cursor.rows > options_.max_row_group_rows) {
    return base::failf("row group {} declares {} rows, the limit is {}", rg, cursor.rows, options_.max_row_group_rows);
  }
  cursor.sources.resize(projection->fields().size());
  for (size_t i = 0; i < cursor.sources.size(); ++i) {
    RowGroupCursor::Source& source = cursor.sources[i];
    // A field the file lacks leaves the source without a column, and read_batch fills it with
    // nulls.
    source.column = find(*projection->fields()[i]);
    if (source.column == nullptr) continue;
    auto open = [&](int node_index, ChunkCursor& into) -> base::Status {
      auto chunk = open_chunk(rg, node_index, reading);
      if (!chunk) return std::unexpected(std::move(chunk).error().context(fmt::format("read row group {}", rg)));
      into = std::move(*chunk);
      return {};
    };
    // For a map, the main cursor reads the keys and the second cursor the values.
    VELUN_TRY(open(source.column->is_map ? source.column->key_node : source.column->node, source.main));
    if (source.column->is_map) VELUN_TRY(open(source.column->value_node, source.values));
  }
  return cursor;
}

// Reads the next `rows` rows of every projected field into one record batch.
base::Result<columnar::RecordBatchPtr> FileReader::Impl::read_batch(RowGroupCursor& cursor, int64_t rows) {
  // The batch that reaches the group's row count is the last, and each reader then checks its
  // chunk ends exactly there.
  const bool last = cursor.next_row + rows == cursor.rows;
  // Columns the file holds first: decoding them checks the row count that the
  // null columns for the missing fields are then sized by.
  std::vector<ArrayPtr> arrays(cursor.sources.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    RowGroupCursor::Source& source = cursor.sources[i];
    if (source.column == nullptr) continue;
    const columnar::Field& field = *cursor.projection->fields()[i];
    auto array = source.column->is_map
                     ? read_map(source.main, source.values, field, rows, cursor.next_row, cursor.rows, last)
                     : read_flat(source.main, field, rows, cursor.rows, last);
    if (!array) return std::unexpected(std::move(array).error().context(fmt::format("read row group {}", cursor.rg)));
    arrays[i] = std::move(*array);
  }
  for (size_t i = 0; i < arrays.size(); ++i) {
    // Fields the file lacks become all-null arrays of the batch's row count.
    if (!arrays[i]) arrays[i] = VELUN_TRY(columnar::make_array_of_null(cursor.projection->fields()[i]->type(), rows));
  }
  auto batch = columnar::RecordBatch::make(cursor.projection, std::move(arrays));
  if (!batch) return std::unexpected(std::move(batch).error().context(fmt::format("read row group {}", cursor.rg)));
  // next_row advances only after every array and the batch were built.
  cursor.next_row += rows;
  return std::move(*batch);
}

namespace {

// The statistic as a comparable value of the column's physical type.
std::optional<StatValue> decode_stat(const std::string& bytes, PhysicalType type) {
  // Decodes one min or max statistic; a wrong byte length yields no value instead of an error.
  switch (type) {
    case PhysicalType::kBoolean:
      if (bytes.size() != 1) return std::nullopt;
      return StatValue(bytes[0] != 0);
    case PhysicalType::kInt32: {
      if (bytes.size() != 4) return std::nullopt;
      int32_t v;
      std::memcpy(&v, bytes.data(), 4);
      // INT32 statistics are widened to int64 so they compare with the int64 values callers pass.
      return StatValue(int64_t{v});
    }
    case PhysicalType::kInt64: {
      if (bytes.size() != 8) return std::nullopt;
      int64_t v;
      std::memcpy(&v, bytes.data(), 8);
      return StatValue(v);
    }
    case PhysicalType::kFloat: {
      if (bytes.size() != 4) return std::nullopt;
      float v;
      std::memcpy(&v, bytes.data(), 4);
      // A NaN bound is no bound, so it yields no value and the caller keeps the group.
      return std::isnan(v) ? std::nullopt : std::optional<StatValue>(double{v});
    }
    case PhysicalType::kDouble: {
      if (bytes.size() != 8) return std::nullopt;
      double v;
      std::memcpy(&v, bytes.data(), 8);
      return std::isnan(v) ? std::nullopt : std::optional<StatValue>(v);
    }
    case PhysicalType::kByteArray:
    case PhysicalType::kFixedLenByteArray:
      return StatValue(bytes);
    default:
      return std::nullopt;
  }
}

}  // namespace

// Answers whether row group `rg` might hold `value` in the field with this id: false only when the
// footer proves otherwise, true when it cannot tell.
base::Result<bool> FileReader::Impl::might_contain(int rg, int32_t field_id, const StatValue& value) const {
  if (rg < 0 || static_cast<size_t>(rg) >= meta_.row_groups.size()) {
    return base::failf("row group {} does not exist; the file has {}", rg, meta_.row_groups.size());
  }
  const RowGroup& group = meta_.row_groups[static_cast<size_t>(rg)];
  // A group with no rows holds no value.
  if (group.num_rows == 0) return false;
  // Without field ids no column can be matched, so the group is kept.
  if (!has_field_ids_) return true;
  const TopColumn* column = find_by_id(field_id);
  if (column == nullptr) return false;  // absent: every row is null, and null equals nothing
  // Map columns are never pruned.
  if (column->is_map) return true;
  const Node& n = node(column->node);
  const SchemaElement& e = element(column->node);
  const ColumnChunk& chunk = group.columns[static_cast<size_t>(n.leaf)];
  if (!chunk.meta_data || !chunk.meta_data->statistics) return true;
  const Statistics& s = *chunk.meta_data->statistics;
  // A chunk whose values are all null matches no value.
  if (s.null_count && *s.null_count == chunk.meta_data->num_values) return false;

  const PhysicalType phys = *e.type;
  // The value's variant must suit the physical type: int64 for INT32 and INT64, double for FLOAT
  // and DOUBLE, bool for BOOLEAN, string for byte arrays.
  const bool comparable_type =
      (phys == PhysicalType::kInt64 || phys == PhysicalType::kInt32) ? std::holds_alternative<int64_t>(value)
      : (phys == PhysicalType::kFloat || phys == PhysicalType::kDouble) ? std::holds_alternative<double>(value)
      : phys == PhysicalType::kBoolean ? std::holds_alternative<bool>(value)
      : (phys == PhysicalType::kByteArray || phys == PhysicalType::kFixedLenByteArray) ? std::holds_alternative<std::string>(value)
      : false;
  if (!comparable_type) {
    return base::failf("field {}: a {} column cannot be compared with this value", field_id, physical_name(phys));
  }
  // Orders other than the plain signed or byte order are not compared.
  const bool unsigned_int = (e.logical_type.kind == LogicalType::kInteger && !e.logical_type.is_signed) ||
                            (e.converted_type >= ConvertedType::kUint8 && e.converted_type <= ConvertedType::kUint64);
  const bool decimal = e.logical_type.kind == LogicalType::kDecimal || e.converted_type == ConvertedType::kDecimal;
  // Unsigned, decimal and interval columns are not ordered like their physical type's signed or
  // byte order, so their bounds are not compared.
  if (unsigned_int || decimal || e.converted_type == ConvertedType::kInterval) return true;
  // A NaN value cannot be placed within bounds, so the group is kept.
  if (std::holds_alternative<double>(value) && std::isnan(std::get<double>(value))) return true;

  std::optional<StatValue> lo, hi;
  // The newer min_value and max_value fields are preferred when both are present.
  if (s.min_value && s.max_value) {
    lo = decode_stat(*s.min_value, phys);
    hi = decode_stat(*s.max_value, phys);
  } else if (s.min && s.max && phys != PhysicalType::kByteArray && phys != PhysicalType::kFixedLenByteArray) {
    // The deprecated fields used signed order, which is only right for numbers.
    lo = decode_stat(*s.min, phys);
    hi = decode_stat(*s.max, phys);
  }
  // Undecodable bounds, or bounds whose variant differs from the value's, keep the group.
  if (!lo || !hi || lo->index() != value.index()) return true;
  // Keeps the group when lo <= value <= hi: with min 10 and max 20, 15 is kept and 25 is pruned.
  return !(value < *lo) && !(*hi < value);
}

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

// Opens the Impl first, so the reader exists only for a file whose footer and schema decoded.
base::Result<std::unique_ptr<FileReader>> FileReader::open(std::shared_ptr<RandomAccessFile> file, ReaderOptions options) {
  auto impl = std::make_unique<Impl>(std::move(file), options);
  VELUN_TRY(impl->open());
  return std::unique_ptr<FileReader>(new FileReader(std::move(impl)));
}

const FileMetaData& FileReader::metadata() const { return impl_->metadata(); }
const columnar::SchemaPtr& FileReader::schema() const { return impl_->schema(); }
int FileReader::num_row_groups() const { return static_cast<int>(impl_->metadata().row_groups.size()); }
int64_t FileReader::num_rows() const { return impl_->metadata().num_rows; }
const std::vector<KeyValue>& FileReader::key_value_metadata() const { return impl_->metadata().key_value_metadata; }

base::Result<bool> FileReader::row_group_might_contain(int row_group, int32_t field_id, const StatValue& value) const {
  return impl_->might_contain(row_group, field_id, value);
}

base::Result<columnar::RecordBatchPtr> FileReader::read_row_group(int row_group, const columnar::SchemaPtr& projection) {
  // Each chunk in one read, as a row group read whole needs all of it.
  constexpr int64_t kWhole = std::numeric_limits<int64_t>::max();
  RowGroupCursor cursor = VELUN_TRY(impl_->open_row_group(row_group, projection, ChunkReading{kWhole, kWhole, false}));
  // Reading all rows as one batch makes it the last, so every chunk is checked to end exactly at
  // the group's row count.
  return impl_->read_batch(cursor, cursor.rows);
}

// Reads every readable column, in file order.
base::Result<columnar::RecordBatchPtr> FileReader::read_row_group(int row_group) {
  return read_row_group(row_group, impl_->schema());
}

// Hands out one row group in batches; it holds a reference to the FileReader's Impl, so the
// FileReader must outlive it.
class RowGroupBatchReader::Impl {
 public:
  Impl(FileReader::Impl& file, RowGroupCursor cursor, int64_t batch_rows)
      : file_(file), cursor_(std::move(cursor)), batch_rows_(batch_rows) {}

  base::Result<columnar::RecordBatchPtr> next() {
    // After a failed batch the cursors are left partly advanced, so every later call refuses.
    if (failed_) return base::failf("row group {} could not be read", cursor_.rg);
    // A null batch pointer marks the end of the row group.
    if (cursor_.next_row == cursor_.rows) return columnar::RecordBatchPtr();
    // Each batch has batch_rows rows, except the last, which takes what remains.
    auto batch = file_.read_batch(cursor_, std::min(batch_rows_, cursor_.rows - cursor_.next_row));
    failed_ = !batch;
    return batch;
  }

 private:
  FileReader::Impl& file_;
  RowGroupCursor cursor_;
  int64_t batch_rows_;
  bool failed_ = false;
};

RowGroupBatchReader::RowGroupBatchReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowGroupBatchReader::~RowGroupBatchReader() = default;

base::Result<columnar::RecordBatchPtr> RowGroupBatchReader::next() { return impl_->next(); }

base::Result<std::unique_ptr<RowGroupBatchReader>> FileReader::read_row_group_batches(
    int row_group, const columnar::SchemaPtr& projection, BatchOptions options) {
  // The first read is at least 1 byte, the maximum at least the first, and each batch at least 1
  // row; indices are kept until batches take them.
  const int64_t first = std::max<int64_t>(options.first_read_bytes, 1);
  RowGroupCursor cursor =
      VELUN_TRY(impl_->open_row_group(row_group, projection, ChunkReading{first, std::max(options.max_read_bytes, first), true}));
  return std::unique_ptr<RowGroupBatchReader>(new RowGroupBatchReader(
      std::make_unique<RowGroupBatchReader::Impl>(*impl_, std::move(cursor), std::max<int64_t>(options.batch_rows, 1))));
}

}  // namespace parquet
