#include "core/state_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavik {
namespace {

class StateRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tavik-record-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/carried.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void put(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }

  std::string dir_, path_;
};

TEST_F(StateRecordTest, WrittenRecordReadsBackWithItsFormat) {
  Json members = {{"sessions", Json::array({{{"id", "A"}, {"toGuest", 18446744073709551615u}}})}};
  ASSERT_EQ(writeStateRecord(path_, members), "");
  StateRecord record = readStateRecord(path_);
  ASSERT_EQ(record.found, StateRecord::Found::kTaken) << record.reason;
  EXPECT_EQ(record.members["format"], kStateRecordFormat);
  EXPECT_EQ(record.members["sessions"], members["sessions"]);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
  EXPECT_EQ(std::filesystem::status(path_).permissions(), std::filesystem::perms(0600));
}

TEST_F(StateRecordTest, ANewRecordReplacesTheOldWholeAndALeftTemporaryIsNoObstacle) {
  ASSERT_EQ(writeStateRecord(path_, {{"sessions", Json::array({"old"})}}), "");
  // What a crash between the temporary's creation and the rename leaves.
  std::ofstream(path_ + ".new") << "{\"format\": 1, \"sess";
  EXPECT_EQ(readStateRecord(path_).members["sessions"], Json::array({"old"}));
  ASSERT_EQ(writeStateRecord(path_, {{"sessions", Json::array({"new"})}}), "");
  EXPECT_EQ(readStateRecord(path_).members["sessions"], Json::array({"new"}));
}

TEST_F(StateRecordTest, NoRecordIsNothingFound) {
  EXPECT_EQ(readStateRecord(path_).found, StateRecord::Found::kNone);
  removeStateRecord(path_);  // nothing there: no harm
}

TEST_F(StateRecordTest, RecordsThatCannotBeTakenAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"{\"format\": 1, \"sessions\": [{\"id\": \"6F9619FF", 0600, "cut or not JSON"},
      {"", 0600, "cut or not JSON"},
      {"[1]", 0600, "cut or not JSON"},
      {"{\"sessions\": []}", 0600, "no format"},
      {"{\"format\": \"1\"}", 0600, "no format"},
      {"{\"format\": 2, \"sessions\": []}", 0600, "format 2, which this daemon does not know"},
      {"{\"format\": 1}", 0622, "not a file of the daemon's own"},
  };
  for (const Case& c : cases) {
    put(c.text, c.mode);
    StateRecord record = readStateRecord(path_);
    EXPECT_EQ(record.found, StateRecord::Found::kRefused) << c.text;
    EXPECT_EQ(record.reason, c.reason) << c.text;
  }
}

TEST_F(StateRecordTest, ALinkInItsPlaceIsRefusedAndNeverFollowed) {
  std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "{\"format\": 1}";
  std::filesystem::create_symlink(target, path_);
  EXPECT_EQ(readStateRecord(path_).found, StateRecord::Found::kRefused);
  // A write replaces the link itself; the file it named is untouched.
  ASSERT_EQ(writeStateRecord(path_, Json::object()), "");
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"format\": 1}");
}

TEST_F(StateRecordTest, AFailedWriteLeavesTheOldRecord) {
  ASSERT_EQ(writeStateRecord(path_, {{"sessions", Json::array({"old"})}}), "");
  std::filesystem::create_directory(path_ + ".new");  // the temporary cannot be made
  std::string error = writeStateRecord(path_, {{"sessions", Json::array({"new"})}});
  std::filesystem::remove(path_ + ".new");
  EXPECT_NE(error, "");
  EXPECT_EQ(readStateRecord(path_).members["sessions"], Json::array({"old"}));
}

}  // namespace
}  // namespace tavik
