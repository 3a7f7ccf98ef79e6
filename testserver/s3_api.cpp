/*
 * Answers path-style S3 requests against an ObjectStore: handle_s3 splits the path into bucket and
 * key, bucket_request lists, checks or creates a bucket, and object_request puts, deletes, reads
 * or heads an object. Every store failure becomes an S3 XML error through store_failure, whose
 * status depends on the error's kind. A GET or HEAD answers from one opened ObjectFile, so its
 * size, time, ETag and bytes all come from one version.
 */
#include "testserver/s3_api_internal.h"

#include <time.h>

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace testserver {

namespace {

// Larger max-keys values are cut to this, as in S3.
constexpr size_t kMaxListKeys = 1000;

std::string http_date(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char buffer[64];
  // The HTTP date form, in UTC.
  strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return buffer;
}

std::string iso_date(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char buffer[64];
  // Times are whole seconds, so the milliseconds are always ".000".
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return buffer;
}

// Errors without a kind, and Io errors, become 500 InternalError.
HttpReply store_failure(const base::Error& error, std::string_view resource) {
  const StoreErrorKind* kind = error.find<StoreErrorKind>();
  switch (kind ? *kind : StoreErrorKind::Io) {
    case StoreErrorKind::InvalidName: return s3_error(400, "InvalidArgument", error.full(), resource);
    case StoreErrorKind::NoSuchBucket: return s3_error(404, "NoSuchBucket", error.full(), resource);
    case StoreErrorKind::NoSuchKey: return s3_error(404, "NoSuchKey", error.full(), resource);
    case StoreErrorKind::KeyConflict: return s3_error(409, "KeyConflict", error.full(), resource);
    case StoreErrorKind::Io: break;
  }
  return s3_error(500, "InternalError", error.full(), resource);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects signs, spaces and overflow; the end check rejects trailing text ("12x"),
  // and an empty text is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

HttpReply list_objects(ObjectStore& store, const std::string& bucket, const HttpRequest& request) {
  std::string resource = "/" + bucket;
  // A listing without list-type also gets 501.
  if (request.query_value("list-type") != "2") {
    return s3_error(501, "NotImplemented", "only ListObjectsV2 (list-type=2) is supported", resource);
  }
  ListRequest list;
  list.prefix = request.query_value("prefix").value_or("");
  list.delimiter = request.query_value("delimiter").value_or("");
  list.start_after = request.query_value("start-after").value_or("");
  if (auto max_keys = request.query_value("max-keys")) {
    auto parsed = parse_u64(*max_keys);
    if (!parsed) return s3_error(400, "InvalidArgument", fmt::format("invalid max-keys {:?}", *max_keys), resource);
    // max-keys 5000 becomes 1000; 0 stays 0.
    list.max_keys = std::min<uint64_t>(*parsed, kMaxListKeys);
  } else {
    list.max_keys = kMaxListKeys;
  }
  std::optional<std::string> token = request.query_value("continuation-token");
  if (token) {
    auto last = base::base64_decode(*token);
    if (!last) return s3_error(400, "InvalidArgument", "the continuation token is not valid", resource);
    // The later of the two wins: start-after "a" with a token decoding to "m" resumes after "m".
    list.start_after = std::max(list.start_after, *last);
  }
  auto result = store.list(bucket, list);
  if (!result) return store_failure(result.error(), resource);

  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  xml += fmt::format("<Name>{}</Name><Prefix>{}</Prefix>", xml_escape(bucket), xml_escape(list.prefix));
  if (!list.delimiter.empty()) xml += fmt::format("<Delimiter>{}</Delimiter>", xml_escape(list.delimiter));
  // Echoed only without a token, since start_after may have been raised by it.
  if (!list.start_after.empty() && !token)
    xml += fmt::format("<StartAfter>{}</StartAfter>", xml_escape(list.start_after));
  if (token) xml += fmt::format("<ContinuationToken>{}</ContinuationToken>", xml_escape(*token));
  // Counts objects plus common prefixes, as the store counts them against max-keys.
  xml += fmt::format("<KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>",
                     result->objects.size() + result->common_prefixes.size(), list.max_keys,
                     result->truncated ? "true" : "false");
  if (result->truncated) {
    xml +=
        fmt::format("<NextContinuationToken>{}</NextContinuationToken>", base::base64_encode(result->next_start_after));
  }
  for (const ObjectInfo& object : result->objects) {
    // Opening finds each ETag, computing and keeping it when the file has none; if the open fails
    // the object is still listed, with the quoted empty ETag.
    auto file = store.open(bucket, object.key);
    xml += fmt::format(
        "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>{}</ETag><Size>{}</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>",
        xml_escape(object.key), iso_date(object.modified_unix_seconds), xml_escape(file ? file->etag() : "\"\""),
        object.size);
  }
  for (const std::string& prefix : result->common_prefixes) {
    xml += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", xml_escape(prefix));
  }
  xml += "</ListBucketResult>";
  return HttpReply{200, "application/xml", std::move(xml), {}};
}

HttpReply bucket_request(ObjectStore& store, const std::string& bucket, const HttpRequest& request) {
  std::string resource = "/" + bucket;
  // A GET on a bucket is always a listing; store.list checks the name and the bucket.
  if (request.method == "GET") return list_objects(store, bucket, request);
  if (request.method == "HEAD") {
    // The name is checked first, so an invalid name answers 400, not 404.
    if (!is_valid_bucket_name(bucket)) return s3_error(400, "InvalidBucketName", "invalid bucket name", resource);
    return store.bucket_exists(bucket) ? HttpReply{200, "", "", {}}
                                       : s3_error(404, "NoSuchBucket", "no such bucket", resource);
  }
  if (request.method == "PUT") {
    // create_bucket keeps an existing bucket, so putting it again answers 200.
    if (auto created = store.create_bucket(bucket); !created) return store_failure(created.error(), resource);
    return HttpReply{200, "", "", {{"Location", resource}}};
  }
  return s3_error(405, "MethodNotAllowed", fmt::format("{} is not allowed on a bucket", request.method), resource);
}

HttpReply object_request(ObjectStore& store, const std::string& bucket, const std::string& key,
                         const HttpRequest& request) {
  std::string resource = "/" + bucket + "/" + key;
  if (request.method == "PUT") {
    // Refused before any write, so the body is never stored as the object.
    if (request.header("x-amz-copy-source"))
      return s3_error(501, "NotImplemented", "CopyObject is not supported", resource);
    // The ETag is computed as the object is written and returned in the reply.
    auto put = store.put_with_etag(bucket, key, request.body);
    if (!put) return store_failure(put.error(), resource);
    return HttpReply{200, "", "", {{"ETag", std::move(*put)}}};
  }
  if (request.method == "DELETE") {
    // Removing a missing key succeeds, so DELETE answers 204 either way.
    if (auto removed = store.remove(bucket, key); !removed) return store_failure(removed.error(), resource);
    return HttpReply{204, "", "", {}};
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return s3_error(405, "MethodNotAllowed", fmt::format("{} is not allowed on an object", request.method), resource);
  }

  // One open file answers: its size, time, ETag and bytes are of one version,
  // whatever puts replace the object meanwhile. Only the range is read.
  auto file = store.open(bucket, key);
  if (!file) return store_failure(file.error(), resource);
  const uint64_t size = file->info().size;
  std::optional<ByteRange> range;
  // A malformed or multi-range header gives nullopt and is ignored: the whole object is answered
  // with 200.
  if (auto header = request.header("range")) range = parse_range(*header, size);
  if (range && !range->satisfiable) {
    HttpReply reply = s3_error(416, "InvalidRange", "the requested range is not satisfiable", resource);
    reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return reply;
  }
  HttpReply reply{range ? 206 : 200, "application/octet-stream", "", {}};
  reply.headers = {{"ETag", file->etag()},
                   {"Last-Modified", http_date(file->info().modified_unix_seconds)},
                   {"Accept-Ranges", "bytes"}};
  // Without a range the whole object is one range, so HEAD's length and GET's read share one path;
  // an empty object gives length 0.
  const ByteRange selected = range.value_or(ByteRange{0, size, true});
  if (range) {
    // The end is inclusive: offset 5, length 5 of 10 bytes is "bytes 5-9/10".
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", selected.offset,
                                                            selected.offset + selected.length - 1, size));
  }
  if (request.method == "HEAD") {
    // The length a GET would send, without its body.
    reply.headers.emplace_back("Content-Length", std::to_string(selected.length));
    return reply;
  }
  // Read from the file opened above, so the bytes match the ETag and size already sent even if the
  // object was replaced meanwhile.
  auto bytes = file->read(selected.offset, selected.length);
  if (!bytes) return store_failure(bytes.error(), resource);
  reply.body = std::move(*bytes);
  return reply;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The five XML special characters become entities; every other byte, non-ASCII included, is
    // copied as it is.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// An S3 error body with no extra headers; callers add any they need.
HttpReply s3_error(int status, std::string_view code, std::string_view message, std::string_view resource) {
  std::string xml = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>{}</Code><Message>{}</Message><Resource>{}</Resource></Error>)",
      xml_escape(code), xml_escape(message), xml_escape(resource));
  return HttpReply{status, "application/xml", std::move(xml), {}};
}

// Only one "bytes=first-last" range is understood; nullopt means the header is ignored, and
// satisfiable false means 416. For size 10: "5-" and "5-99" give offset 5, length 5; "-3" gives 7,
// 3; "-20" gives 0, 10; "10-" is unsatisfiable; "7-3" is ignored.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
  header = base::trim_ascii_whitespace(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {  // "bytes=-N": the last N bytes
    auto suffix = parse_u64(last);
    if (!suffix) return std::nullopt;
    // A zero suffix, or any suffix of an empty object, is unsatisfiable.
    if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
    uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length, true};
  }
  auto start = parse_u64(first);
  if (!start) return std::nullopt;
  std::optional<uint64_t> end;
  if (!last.empty()) {
    end = parse_u64(last);
    // An end before the start makes the whole header ignored, not unsatisfiable.
    if (!end || *end < *start) return std::nullopt;
  }
  // A start at or past the end is unsatisfiable; with size 0 this also returns before size - 1
  // below could wrap.
  if (*start >= size) return ByteRange{0, 0, false};
  uint64_t stop = std::min(end.value_or(size - 1), size - 1);
  return ByteRange{*start, stop - *start + 1, true};
}

HttpReply handle_s3(ObjectStore& store, const HttpRequest& request) {
  // The first segment is the bucket; an empty one is the path "/", a ListBuckets request.
  const std::string& bucket = request.segments.front();
  if (bucket.empty()) return s3_error(501, "NotImplemented", "ListBuckets is not supported", "/");
  // The key is everything after "/{bucket}/", decoded as one text: "%2F" in a key is "/".
  size_t key_start = request.raw_path.find('/', 1);
  std::string_view raw_key =
      key_start == std::string::npos ? "" : std::string_view(request.raw_path).substr(key_start + 1);
  // "/b" and "/b/" both leave an empty raw key and are bucket requests.
  if (raw_key.empty()) return bucket_request(store, bucket, request);
  auto key = percent_decode(raw_key);
  if (!key) return s3_error(400, "InvalidURI", "malformed percent escape in the key", request.raw_path);
  return object_request(store, bucket, *key, request);
}

}  // namespace testserver
