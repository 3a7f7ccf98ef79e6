/*
 * Tests ObjectStore both directly and through handle_s3, checking where files land on disk, that a
 * replaced object is answered as one whole version, that ETags are computed once and then kept,
 * how names are checked, which error kinds come back, and how listing pages. Each test runs in a
 * fresh temporary folder, with a store rooted at its "root" subfolder and bucket "b" already
 * created. The free helpers build list requests and HTTP requests, read reply headers, and count
 * the bytes this thread has read, so that a test can show a ranged read does not hash the whole
 * object.
 */
#include "testserver/object_store_internal.h"

#include <sys/xattr.h>

#include <fstream>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/testing.h"
#include "base/text.h"
#include "testserver/s3_api_internal.h"

namespace testserver {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

// An error that carries no StoreErrorKind counts as Io, the same fallback store_failure uses, so
// kinds compare the way the HTTP layer maps them.
StoreErrorKind kind_of(const base::Error& error) {
  const StoreErrorKind* kind = error.find<StoreErrorKind>();
  return kind ? *kind : StoreErrorKind::Io;
}

// The defaults match ListRequest's own, so listing("t/", "/") is a delimited listing of up to 1000
// keys.
ListRequest listing(std::string prefix, std::string delimiter = "", std::string start_after = "",
                    size_t max_keys = 1000) {
  ListRequest request;
  request.prefix = std::move(prefix);
  request.delimiter = std::move(delimiter);
  request.start_after = std::move(start_after);
  request.max_keys = max_keys;
  return request;
}

// Keeps only the keys, in the order returned; common prefixes are left out.
std::vector<std::string> keys_of(const ListResult& result) {
  std::vector<std::string> keys;
  for (const auto& object : result.objects) keys.push_back(object.key);
  return keys;
}

// Always addresses bucket "b", with the key put unencoded into both raw_path and segments;
// handle_s3 takes the key from raw_path, percent-decoding it.
HttpReply s3(ObjectStore& store, std::string method, std::string key, std::optional<std::string> range = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.raw_path = "/b/" + key;
  request.segments = {"b", key};
  if (range) request.headers = {{"Range", *range}};
  return handle_s3(store, request);
}

// Exact, first match; an absent header gives "", so a missing ETag fails its comparison instead of
// throwing.
std::string header_of(const HttpReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "";
}

// The bytes this thread has read so far, from files and sockets alike.
uint64_t bytes_read_by_this_thread() {
  // Linux per-thread I/O counters; "rchar" counts bytes passed to read-like calls, page-cache hits
  // included, so it measures what the code asked to read rather than disk traffic.
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  // Without /proc (not Linux) the test fails here and the caller sees 0.
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

std::string patterned_bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  // With 31 odd, i * 31 repeats every 256 bytes, and i / 4096 shifts each 4 KiB block: byte 0 is
  // seed and byte 4096 is seed + 1, so a range read at the wrong offset shows up.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + i / 4096);
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Bypasses the store, so no ETag is kept; truncating an existing file reuses it, so any extended
  // attribute already on it stays.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  // ASSERT_THAT inside SetUp stops the test before its body when the bucket cannot be made.
  void SetUp() override { ASSERT_THAT(store_.create_bucket("b"), IsOk()); }

  // Whether the root's file system keeps extended attributes, where ETags are kept.
  bool keeps_etags() {
    const fs::path probe = dir_.path() / "probe";
    write_file(probe, "x");
    // setxattr returns 0 on success; on a file system without user attributes it fails, and the
    // tests that count bytes read skip or stop early, since there the ETag is recomputed at each
    // read.
    return ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  }

  base::testing::TempDir dir_;
  // Declared after dir_, so the folder exists before the store is built and outlives it.
  ObjectStore store_{dir_.path() / "root"};
};

TEST_F(ObjectStoreTest, PutWritesTheFileUnderBucketAndKeyAndGetReadsItBack) {
  ASSERT_THAT(store_.put("b", "ns/t/metadata/00000.json", "first"), IsOk());
  // The second put replaces the first; the on-disk check below shows the file at root/b/<key path>
  // holds only the new bytes.
  ASSERT_THAT(store_.put("b", "ns/t/metadata/00000.json", "second"), IsOk());

  std::ifstream file(dir_.path() / "root" / "b" / "ns" / "t" / "metadata" / "00000.json");
  std::string on_disk((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(on_disk, "second");
  EXPECT_EQ(store_.get("b", "ns/t/metadata/00000.json").value(), "second");
  // Offset 1, length 3 of "second" is "eco"; offset 4 with no length runs to the end: "nd".
  EXPECT_EQ(store_.get("b", "ns/t/metadata/00000.json", 1, 3).value(), "eco");
  EXPECT_EQ(store_.get("b", "ns/t/metadata/00000.json", 4).value(), "nd");
  EXPECT_EQ(store_.head("b", "ns/t/metadata/00000.json").value().size, 6u);
  auto opened = store_.open("b", "ns/t/metadata/00000.json");
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->info().size, 6u);
  // put() kept no ETag, so open() computes it here from the file.
  EXPECT_EQ(opened->etag(), "\"a9f0e61a137d86aa9db53465e0801612\"");  // MD5 of "second"
  EXPECT_EQ(opened->read(1, 3).value(), "eco");
}

// Objects are replaced by a rename, so a GET racing a PUT may find either
// version; whichever it finds, it answers that one whole, its ETag included,
// also when that ETag was not kept and is computed then.
TEST_F(ObjectStoreTest, ARangedGetAnswersOneVersionOfAnObjectReplacedWhileItIsRead) {
  // Four runs: with or without a kept ETag, replaced by a shorter (3-byte) or longer (20-byte)
  // object, so bytes or a size mixed from both versions would show in the body or Content-Range.
  for (bool with_etag : {true, false}) {
    for (std::string_view next : {"abc", "ABCDEFGHIJKLMNOPQRST"}) {
      SCOPED_TRACE(fmt::format("{} its ETag, then {}", with_etag ? "with" : "without", next));
      if (with_etag) {
        ASSERT_THAT(store_.put_with_etag("b", "k", "0123456789"), IsOk());
      } else {
        ASSERT_THAT(store_.put("b", "k", "0123456789"), IsOk());
      }
      std::string next_etag;
      // The hook fires after the GET has found the file and before it reads, so the put renames
      // the new file into place mid-request; the empty check makes it put once even if the hook
      // runs again.
      store_.on_open_for_testing([&] {
        if (next_etag.empty()) next_etag = store_.put_with_etag("b", "k", next).value();
      });
      HttpReply reply = s3(store_, "GET", "k", "bytes=5-9");
      // Cleared before the later get and HEAD, which must not replace the object again, and before
      // next_etag, which the hook captures by reference, goes out of scope.
      store_.on_open_for_testing(nullptr);
      // Proves the replacement did happen during the GET.
      ASSERT_FALSE(next_etag.empty());
      EXPECT_EQ(reply.status, 206);
      EXPECT_EQ(reply.body, "56789");
      // Bytes 5 to 9 out of a total of 10 are of the old 10-byte version, whichever length
      // replaced it.
      EXPECT_EQ(header_of(reply, "Content-Range"), "bytes 5-9/10");
      EXPECT_EQ(header_of(reply, "ETag"), "\"781e5e245d69b566979b86e28d23f2c7\"");  // MD5 of "0123456789"
      EXPECT_EQ(store_.get("b", "k").value(), next);
      // The ETag computed for the replaced version stayed with it.
      EXPECT_EQ(header_of(s3(store_, "HEAD", "k"), "ETag"), next_etag);
    }
  }
}

// A query reads a large data file in small ranges: each costs its range,
// not the object.
TEST_F(ObjectStoreTest, ARangedGetOrAHeadOfALargeObjectReadsOnlyItsRange) {
  // Without extended attributes each read hashes the whole object, which the byte count below
  // would catch.
  if (!keeps_etags()) GTEST_SKIP() << "the file system keeps no extended attributes";
  // 8 << 20 is 8 MiB, against a budget of 64 << 10, which is 64 KiB per request: hashing the
  // object on a read would blow it many times over.
  const std::string bytes = patterned_bytes(8 << 20, 'a');
  const std::string etag = store_.put_with_etag("b", "large", bytes).value();
  struct Case {
    std::string method;
    std::optional<std::string> range;
    int status;
    std::string body;
  };
  // The first KiB, the last KiB by a suffix range, and a HEAD, which must not read the body.
  for (const Case& c : std::vector<Case>{{"GET", "bytes=0-1023", 206, bytes.substr(0, 1024)},
                                         {"GET", "bytes=-1024", 206, bytes.substr(bytes.size() - 1024)},
                                         {"HEAD", std::nullopt, 200, ""}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.range.value_or("")));
    const uint64_t before = bytes_read_by_this_thread();
    HttpReply reply = s3(store_, c.method, "large", c.range);
    EXPECT_LT(bytes_read_by_this_thread() - before, 64u << 10);
    EXPECT_EQ(reply.status, c.status);
    // EXPECT_TRUE on ==, so a failure does not print kilobyte bodies.
    EXPECT_TRUE(reply.body == c.body);
    EXPECT_EQ(header_of(reply, "ETag"), etag);
  }
}

// Objects written by the catalog, stored before ETags were kept, or edited
// in place by hand have theirs computed from the file at the first read, and
// kept from then on.
TEST_F(ObjectStoreTest, AnEtagNotKeptWithItsFileIsComputedOnceAndThenKept) {
  // The file the store uses for key "k" in bucket "b".
  const fs::path file = dir_.path() / "root" / "b" / "k";
  struct Case {
    const char* name;
    std::function<void(const std::string& bytes)> write;
  };
  const std::vector<Case> cases = {
      {"put without its ETag", [&](const std::string& bytes) { ASSERT_THAT(store_.put("b", "k", bytes), IsOk()); }},
      {"written as a file",
       [&](const std::string& bytes) {
         // Removed first because the previous case's GET kept an ETag on this file; truncating it
         // in place would keep that attribute.
         fs::remove(file);
         write_file(file, bytes);
       }},
      // The file keeps the ETag of the bytes it held; its size tells it apart.
      {"edited in place",
       [&](const std::string& bytes) {
         ASSERT_THAT(store_.put_with_etag("b", "k", bytes + "x"), IsOk());
         // put_with_etag kept the ETag of bytes + "x", which is 2 MiB + 1 bytes; truncating in
         // place keeps that attribute while the file shrinks to 2 MiB.
         write_file(file, bytes);
       }},
  };
  const std::string bytes = patterned_bytes(2 << 20, 'a');
  // The expected ETag comes from storing the same bytes under another key, so none is written out
  // here.
  const std::string etag = store_.put_with_etag("b", "same-bytes", bytes).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(bytes);
    // The first ranged GET must answer the ETag of the whole 2 MiB, though it asks for 1 KiB.
    HttpReply first = s3(store_, "GET", "k", "bytes=0-1023");
    EXPECT_EQ(header_of(first, "ETag"), etag);
    EXPECT_TRUE(first.body == bytes.substr(0, 1024));
    // Without extended attributes nothing can be kept, so the second read's cost is not checked.
    if (!keeps_etags()) continue;
    const uint64_t before = bytes_read_by_this_thread();
    HttpReply second = s3(store_, "GET", "k", "bytes=0-1023");
    // The second GET reads under 64 KiB, so the ETag the first one computed was kept with the
    // file.
    EXPECT_LT(bytes_read_by_this_thread() - before, 64u << 10);
    EXPECT_EQ(header_of(second, "ETag"), etag);
  }
}

TEST_F(ObjectStoreTest, EmptyObjectsAndBinaryBytesSurvive) {
  // The length argument keeps the leading NUL, which a C-string literal alone would end at.
  std::string bytes("\0\x01\xff\n", 4);
  ASSERT_THAT(store_.put("b", "bin", bytes), IsOk());
  ASSERT_THAT(store_.put("b", "empty", ""), IsOk());
  EXPECT_EQ(store_.get("b", "bin").value(), bytes);
  EXPECT_EQ(store_.get("b", "empty").value(), "");
}

TEST_F(ObjectStoreTest, KeysThatCouldLeaveTheBucketAreRefused) {
  for (std::string key :
       std::vector<std::string>{"", "../escape", "a/../../escape", "a//b", "/abs", "a/", ".", "a/./b", "..",
                                std::string("a\0b", 3), std::string(1025, 'k'), std::string(256, 'k')}) {
    SCOPED_TRACE(base::quote(key));
    auto put = store_.put("b", key, "x");
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(kind_of(put.error()), StoreErrorKind::InvalidName);
    // A get of a refused key fails too; its kind is not checked.
    EXPECT_FALSE(store_.get("b", key).has_value());
  }
  // Neither place a ".." walk could reach was created.
  EXPECT_FALSE(fs::exists(dir_.path() / "root" / "escape"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  // Dots inside a segment, a leading dot, a space and non-ASCII bytes are accepted: only whole "."
  // or ".." segments are refused.
  for (std::string key : {"..a", "a..", "a/.b", "x y/ü"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(store_.put("b", key, "x"), IsOk());
  }
}

TEST_F(ObjectStoreTest, BucketNamesThatAreNotOneVisibleFolderAreRefused) {
  // ".tmp" is the store's own folder for temporary files, and "a/b" would be two folders.
  for (std::string bucket : std::vector<std::string>{"", ".tmp", "..", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(base::quote(bucket));
    auto created = store_.create_bucket(bucket);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(kind_of(created.error()), StoreErrorKind::InvalidName);
  }
}

TEST_F(ObjectStoreTest, MissingBucketAndKeyAreTheirOwnKinds) {
  EXPECT_EQ(kind_of(store_.put("nope", "k", "x").error()), StoreErrorKind::NoSuchBucket);
  EXPECT_EQ(kind_of(store_.get("nope", "k").error()), StoreErrorKind::NoSuchBucket);
  EXPECT_EQ(kind_of(store_.get("b", "k").error()), StoreErrorKind::NoSuchKey);
  EXPECT_EQ(kind_of(store_.head("b", "k").error()), StoreErrorKind::NoSuchKey);
  ASSERT_THAT(store_.put("b", "dir/file", "x"), IsOk());
  // "dir" is a folder, not an object, and "dir/file/deeper" passes through a file: both are
  // NoSuchKey, not Io.
  EXPECT_EQ(kind_of(store_.get("b", "dir").error()), StoreErrorKind::NoSuchKey);
  EXPECT_EQ(kind_of(store_.get("b", "dir/file/deeper").error()), StoreErrorKind::NoSuchKey);
  EXPECT_EQ(kind_of(store_.list("nope", ListRequest()).error()), StoreErrorKind::NoSuchBucket);
}

TEST_F(ObjectStoreTest, AKeyThatIsAlsoAPrefixConflictsInsteadOfDestroyingData) {
  ASSERT_THAT(store_.put("b", "a/b", "child"), IsOk());
  // "a" is a folder holding "a/b"; likewise "f" below is a file where "f/g" needs a folder.
  EXPECT_EQ(kind_of(store_.put("b", "a", "x").error()), StoreErrorKind::KeyConflict);
  ASSERT_THAT(store_.put("b", "f", "file"), IsOk());
  EXPECT_EQ(kind_of(store_.put("b", "f/g", "x").error()), StoreErrorKind::KeyConflict);
  EXPECT_EQ(store_.get("b", "a/b").value(), "child");
  EXPECT_EQ(store_.get("b", "f").value(), "file");
}

TEST_F(ObjectStoreTest, FailedPutsLeaveNoTemporaryFilesAndFoldersRemovedBehindItsBackAreMadeAgain) {
  ASSERT_THAT(store_.put("b", "a/b", "child"), IsOk());
  ASSERT_THAT(store_.put("b", "f", "file"), IsOk());
  EXPECT_EQ(kind_of(store_.put("b", "a", "x").error()), StoreErrorKind::KeyConflict);
  EXPECT_EQ(kind_of(store_.put("b", "f/g/h", "x").error()), StoreErrorKind::KeyConflict);
  EXPECT_EQ(kind_of(store_.put("nope", "k", "x").error()), StoreErrorKind::NoSuchBucket);
  // Each failure, whether it fails before or after a temporary file is written, leaves root/.tmp
  // empty.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "root" / ".tmp"));

  // Folders removed behind the store's back, .tmp included, are made again by the next put.
  fs::remove_all(dir_.path() / "root" / ".tmp");
  fs::remove_all(dir_.path() / "root" / "b" / "a");
  ASSERT_THAT(store_.put("b", "a/b/c", "again"), IsOk());
  EXPECT_EQ(store_.get("b", "a/b/c").value(), "again");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "root" / ".tmp"));
}

TEST_F(ObjectStoreTest, RemoveIsIdempotentAndFreesTheKeyAsAPrefix) {
  ASSERT_THAT(store_.put("b", "a/b/c", "x"), IsOk());
  ASSERT_THAT(store_.remove("b", "a/b/c"), IsOk());
  ASSERT_THAT(store_.remove("b", "a/b/c"), IsOk());
  EXPECT_EQ(kind_of(store_.get("b", "a/b/c").error()), StoreErrorKind::NoSuchKey);
  // Removing the last key under "a/b" also removed the folders "a/b" and "a", which is what lets
  // "a" become a file.
  EXPECT_FALSE(fs::exists(dir_.path() / "root" / "b" / "a"));
  EXPECT_THAT(store_.put("b", "a", "now a file"), IsOk());
}

TEST_F(ObjectStoreTest, ListFiltersByPrefixRollsUpDelimitersAndPages) {
  for (const char* key : {"t/data/x=1/f1", "t/data/x=1/f2", "t/data/x=2/f3", "t/metadata/m1", "u/other"}) {
    ASSERT_THAT(store_.put("b", key, "x"), IsOk());
  }
  auto all = store_.list("b", listing("t/")).value();
  EXPECT_EQ(keys_of(all),
            (std::vector<std::string>{"t/data/x=1/f1", "t/data/x=1/f2", "t/data/x=2/f3", "t/metadata/m1"}));
  EXPECT_FALSE(all.truncated);

  // With "/" as delimiter, keys under t/data/ roll up to their next segment, so no object is
  // listed directly.
  auto rolled = store_.list("b", listing("t/data/", "/")).value();
  EXPECT_TRUE(rolled.objects.empty());
  EXPECT_EQ(rolled.common_prefixes, (std::vector<std::string>{"t/data/x=1/", "t/data/x=2/"}));

  // Page one entry at a time; a common prefix counts as one entry and is not repeated.
  for (std::string delimiter : {"", "/"}) {
    SCOPED_TRACE(delimiter);
    std::vector<std::string> seen;
    ListRequest page = listing("t/data/", delimiter, "", 1);
    while (true) {
      auto result = store_.list("b", page).value();
      for (const auto& p : result.common_prefixes) seen.push_back(p);
      for (const auto& o : result.objects) seen.push_back(o.key);
      if (!result.truncated) break;
      // next_start_after is used like a continuation token; with "/", page one returns
      // "t/data/x=1/", and since "t/data/x=1/f1" sorts after it, the store must skip the keys
      // under a prefix already returned.
      page.start_after = result.next_start_after;
    }
    EXPECT_EQ(seen, delimiter.empty() ? (std::vector<std::string>{"t/data/x=1/f1", "t/data/x=1/f2", "t/data/x=2/f3"})
                                      : (std::vector<std::string>{"t/data/x=1/", "t/data/x=2/"}));
  }

  // start_after is exclusive: listing after "t/metadata/m1" leaves only "u/other".
  auto after = store_.list("b", listing("", "", "t/metadata/m1")).value();
  EXPECT_EQ(keys_of(after), (std::vector<std::string>{"u/other"}));
}

}  // namespace
}  // namespace testserver
