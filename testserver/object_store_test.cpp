#include "testserver/object_store_internal.h"

#include <fstream>
#include <utility>

#include "base/testing.h"
#include "base/text.h"
#include "testserver/s3_api_internal.h"

namespace testserver {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

StoreErrorKind kind_of(const base::Error& error) {
  const StoreErrorKind* kind = error.find<StoreErrorKind>();
  return kind ? *kind : StoreErrorKind::Io;
}

ListRequest listing(std::string prefix, std::string delimiter = "", std::string start_after = "",
                    size_t max_keys = 1000) {
  ListRequest request;
  request.prefix = std::move(prefix);
  request.delimiter = std::move(delimiter);
  request.start_after = std::move(start_after);
  request.max_keys = max_keys;
  return request;
}

std::vector<std::string> keys_of(const ListResult& result) {
  std::vector<std::string> keys;
  for (const auto& object : result.objects) keys.push_back(object.key);
  return keys;
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(store_.create_bucket("b"), IsOk()); }
  base::testing::TempDir dir_;
  ObjectStore store_{dir_.path() / "root"};
};

TEST_F(ObjectStoreTest, PutWritesTheFileUnderBucketAndKeyAndGetReadsItBack) {
  ASSERT_THAT(store_.put("b", "ns/t/metadata/00000.json", "first"), IsOk());
  ASSERT_THAT(store_.put("b", "ns/t/metadata/00000.json", "second"), IsOk());

  std::ifstream file(dir_.path() / "root" / "b" / "ns" / "t" / "metadata" / "00000.json");
  std::string on_disk((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(on_disk, "second");
  EXPECT_EQ(store_.get("b", "ns/t/metadata/00000.json").value(), "second");
  EXPECT_EQ(store_.get("b", "ns/t/metadata/00000.json", 1, 3).value(), "eco");
  EXPECT_EQ(store_.get("b", "ns/t/metadata/00000.json", 4).value(), "nd");
  EXPECT_EQ(store_.head("b", "ns/t/metadata/00000.json").value().size, 6u);
}

// Objects are replaced by a rename, so a GET racing a PUT may find either
// version; whichever it finds, it answers that one whole.
TEST_F(ObjectStoreTest, ARangedGetAnswersOneVersionOfAnObjectReplacedWhileItIsRead) {
  for (std::string_view next : {"abc", "ABCDEFGHIJKLMNOPQRST"}) {
    SCOPED_TRACE(next);
    ASSERT_THAT(store_.put("b", "k", "0123456789"), IsOk());
    bool replaced = false;
    store_.on_open_for_testing([&] {
      if (!std::exchange(replaced, true)) {
        ASSERT_THAT(store_.put("b", "k", next), IsOk());
      }
    });
    HttpRequest request;
    request.method = "GET";
    request.raw_path = "/b/k";
    request.segments = {"b", "k"};
    request.headers = {{"Range", "bytes=5-9"}};
    HttpReply reply = handle_s3(store_, request);
    store_.on_open_for_testing(nullptr);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "56789");
    auto header = [&](std::string_view name) {
      for (const auto& [key, value] : reply.headers) {
        if (key == name) return value;
      }
      return std::string();
    };
    EXPECT_EQ(header("Content-Range"), "bytes 5-9/10");
    EXPECT_EQ(header("ETag"), "\"781e5e245d69b566979b86e28d23f2c7\"");  // MD5 of "0123456789"
    EXPECT_EQ(store_.get("b", "k").value(), next);
  }
}

TEST_F(ObjectStoreTest, EmptyObjectsAndBinaryBytesSurvive) {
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
    EXPECT_FALSE(store_.get("b", key).has_value());
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "root" / "escape"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  for (std::string key : {"..a", "a..", "a/.b", "x y/ü"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(store_.put("b", key, "x"), IsOk());
  }
}

TEST_F(ObjectStoreTest, BucketNamesThatAreNotOneVisibleFolderAreRefused) {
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
  EXPECT_EQ(kind_of(store_.get("b", "dir").error()), StoreErrorKind::NoSuchKey);
  EXPECT_EQ(kind_of(store_.get("b", "dir/file/deeper").error()), StoreErrorKind::NoSuchKey);
  EXPECT_EQ(kind_of(store_.list("nope", ListRequest()).error()), StoreErrorKind::NoSuchBucket);
}

TEST_F(ObjectStoreTest, AKeyThatIsAlsoAPrefixConflictsInsteadOfDestroyingData) {
  ASSERT_THAT(store_.put("b", "a/b", "child"), IsOk());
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
  EXPECT_TRUE(fs::is_empty(dir_.path() / "root" / ".tmp"));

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
      page.start_after = result.next_start_after;
    }
    EXPECT_EQ(seen, delimiter.empty() ? (std::vector<std::string>{"t/data/x=1/f1", "t/data/x=1/f2", "t/data/x=2/f3"})
                                      : (std::vector<std::string>{"t/data/x=1/", "t/data/x=2/"}));
  }

  auto after = store_.list("b", listing("", "", "t/metadata/m1")).value();
  EXPECT_EQ(keys_of(after), (std::vector<std::string>{"u/other"}));
}

}  // namespace
}  // namespace testserver
