#include "parquet/codec.h"

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace parquet {

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::kUncompressed: return "UNCOMPRESSED";
    case Codec::kSnappy: return "SNAPPY";
    case Codec::kGzip: return "GZIP";
    case Codec::kLzo: return "LZO";
    case Codec::kBrotli: return "BROTLI";
    case Codec::kLz4: return "LZ4";
    case Codec::kZstd: return "ZSTD";
    case Codec::kLz4Raw: return "LZ4_RAW";
  }
  return "unknown codec";
}

namespace {

// Contexts of finished writers, kept for the next ones: a new context
// allocates and clears its tables again on its first page of every file.
// ZSTD_compressCCtx writes the same frame from a used context as from a new one.
class ZstdContextPool {
 public:
  ZSTD_CCtx* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ZSTD_CCtx* context = free_.back();
        free_.pop_back();
        return context;
      }
    }
    return ZSTD_createCCtx();
  }
  void give_back(ZSTD_CCtx* context) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(context);
        return;
      }
    }
    ZSTD_freeCCtx(context);
  }

 private:
  // A level-1 context holds about 1 MiB of tables for pages of 1 MiB.
  static constexpr size_t kKept = 4;
  std::mutex mutex_;
  std::vector<ZSTD_CCtx*> free_;
};

// Never destroyed: writers may outlive static destruction.
ZstdContextPool& zstd_contexts() {
  static auto* pool = new ZstdContextPool();
  return *pool;
}

}  // namespace

struct Compressor::Impl {
  ZSTD_CCtx* zstd = nullptr;
  ~Impl() {
    if (zstd != nullptr) zstd_contexts().give_back(zstd);
  }
};

Compressor::Compressor(Codec codec, int level, std::unique_ptr<Impl> impl)
    : codec_(codec), level_(level), impl_(std::move(impl)) {}
Compressor::~Compressor() = default;

base::Result<std::unique_ptr<Compressor>> Compressor::make(Codec codec, int level) {
  auto impl = std::make_unique<Impl>();
  switch (codec) {
    case Codec::kZstd:
      impl->zstd = zstd_contexts().take();
      if (impl->zstd == nullptr) return base::fail("zstd: cannot create a compression context");
      break;
    case Codec::kUncompressed:
    case Codec::kSnappy:
    case Codec::kGzip:
      break;
    default:
      return base::failf("unsupported compression codec {}", codec_name(codec));
  }
  return std::unique_ptr<Compressor>(new Compressor(codec, level, std::move(impl)));
}

base::Status Compressor::compress(std::string_view in, std::string& out) {
  switch (codec_) {
    case Codec::kUncompressed:
      out.assign(in);
      return {};
    // resize_and_overwrite: the bound is not zero-filled before every page.
    case Codec::kZstd: {
      size_t n = 0;
      out.resize_and_overwrite(ZSTD_compressBound(in.size()), [&](char* p, size_t bound) {
        n = ZSTD_compressCCtx(impl_->zstd, p, bound, in.data(), in.size(), level_);
        return ZSTD_isError(n) ? 0 : n;
      });
      if (ZSTD_isError(n)) return base::failf("zstd: {}", ZSTD_getErrorName(n));
      return {};
    }
    case Codec::kSnappy: {
      out.resize_and_overwrite(snappy::MaxCompressedLength(in.size()), [&](char* p, size_t) {
        size_t n = 0;
        snappy::RawCompress(in.data(), in.size(), p, &n);
        return n;
      });
      return {};
    }
    case Codec::kGzip: {
      z_stream z{};
      int gz_level = level_ <= 0 ? Z_DEFAULT_COMPRESSION : std::min(level_, 9);
      if (deflateInit2(&z, gz_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return base::fail("gzip: cannot start deflate");
      }
      out.resize(deflateBound(&z, in.size()) + 32);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      if (rc != Z_STREAM_END) return base::fail("gzip: deflate did not finish");
      return {};
    }
    default:
      return base::failf("unsupported compression codec {}", codec_name(codec_));
  }
}

namespace {

base::Error decompress_error(Codec codec, int64_t offset, std::string_view what) {
  return base::Error(fmt::format("{} page at file offset {}: {}", codec_name(codec), offset, what));
}

}  // namespace

base::Status decompress(Codec codec, std::string_view in, int64_t uncompressed_size, std::string& out,
                  int64_t base_offset) {
  if (uncompressed_size < 0) return std::unexpected(decompress_error(codec, base_offset, "negative size"));
  const auto expected = static_cast<size_t>(uncompressed_size);
  auto wrong_size = [&](size_t got) {
    return std::unexpected(decompress_error(
        codec, base_offset, fmt::format("decompresses to {} bytes, header says {}", got, expected)));
  };
  switch (codec) {
    case Codec::kUncompressed:
      if (in.size() != expected) return wrong_size(in.size());
      out.assign(in);
      return {};
    case Codec::kZstd: {
      unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
      if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(decompress_error(codec, base_offset, "not a zstd frame"));
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != expected) return wrong_size(static_cast<size_t>(declared));
      out.resize(expected);
      size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      if (ZSTD_isError(n)) {
        if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
          return std::unexpected(decompress_error(codec, base_offset, fmt::format("decompresses to more than {} bytes", expected)));
        }
        return std::unexpected(decompress_error(codec, base_offset, ZSTD_getErrorName(n)));
      }
      if (n != expected) return wrong_size(n);
      return {};
    }
    case Codec::kSnappy: {
      size_t length = 0;
      if (!snappy::GetUncompressedLength(in.data(), in.size(), &length)) {
        return std::unexpected(decompress_error(codec, base_offset, "corrupt snappy header"));
      }
      if (length != expected) return wrong_size(length);
      out.resize(expected);
      if (!snappy::RawUncompress(in.data(), in.size(), out.data())) {
        return std::unexpected(decompress_error(codec, base_offset, "corrupt snappy data"));
      }
      return {};
    }
    case Codec::kGzip: {
      out.resize(expected);
      z_stream z{};
      // 15 + 32: a zlib or a gzip header, detected.
      if (inflateInit2(&z, 15 + 32) != Z_OK) return std::unexpected(decompress_error(codec, base_offset, "cannot start inflate"));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = Z_OK;
      // Concatenated members are allowed; the output bound stays fixed.
      while (true) {
        rc = inflate(&z, Z_FINISH);
        if (rc == Z_STREAM_END && z.avail_in > 0 && z.avail_out > 0) {
          inflateReset(&z);
          continue;
        }
        break;
      }
      size_t produced = expected - z.avail_out;
      bool output_full = z.avail_out == 0;
      bool input_left = z.avail_in > 0;
      inflateEnd(&z);
      if ((rc != Z_STREAM_END && output_full) || (rc == Z_STREAM_END && input_left)) {
        return std::unexpected(decompress_error(codec, base_offset, fmt::format("decompresses to more than {} bytes", expected)));
      }
      if (rc != Z_STREAM_END) return std::unexpected(decompress_error(codec, base_offset, "corrupt gzip data"));
      if (produced != expected) return wrong_size(produced);
      return {};
    }
    default:
      return std::unexpected(decompress_error(codec, base_offset, "codec not supported"));
  }
}

}  // namespace parquet
