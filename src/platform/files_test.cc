/*
 * Exercises the file services against real files in a fresh temporary folder. The fixture resets
 * the global error code and handle table, and the tests bind a FileVar to a path, open it, work on
 * it and then take the recorded code. Since a code stays until taken, a test that provokes several
 * failures takes each one before provoking the next, unless keeping the first is the point.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern must be a writable string and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    InOutRes = 0;
    InitHandleTable();
  }
  // Closes the file a failed assertion may have left open, then clears any code that closing
  // recorded before the next test.
  void TearDown() override {
    if (f_.open) CloseFile(f_);
    InOutRes = 0;
    fs::remove_all(dir_);
  }
  std::string Make(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed by the end of this statement, before
    // a test opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
  FileVar f_;
};

TEST_F(Files, ReadAtTheEndDeliversNothingAndRecordsNothing) {
  Assign(f_, Make("three", "abc"));
  OpenExisting(f_, 1);
  ASSERT_EQ(TakeIoResult(), 0);
  char buffer[8];
  // Asks for 8 one-byte records of a 3-byte file: a short count marks the end and is no error.
  EXPECT_EQ(ReadBlock(f_, buffer, sizeof buffer), 3U);
  EXPECT_TRUE(AtEnd(f_));
  EXPECT_EQ(ReadBlock(f_, buffer, sizeof buffer), 0U);
  EXPECT_EQ(InOutRes, 0);
  SeekTo(f_, 100);  // beyond the end is accepted
  EXPECT_EQ(InOutRes, 0);
  EXPECT_EQ(ReadBlock(f_, buffer, sizeof buffer), 0U);
  EXPECT_EQ(InOutRes, 0);
}

TEST_F(Files, WriteOfNothingLeavesTheFileAsItWas) {
  Assign(f_, Make("five", "12345"));
  OpenExisting(f_, 1);
  WriteBlock(f_, "", 0);
  CloseFile(f_);
  EXPECT_EQ(TakeIoResult(), 0);
  EXPECT_EQ(fs::file_size(dir_ / "five"), 5U);
}

TEST_F(Files, AppendAtTheMeasuredEnd) {
  Assign(f_, Make("grow", "ab"));
  OpenExisting(f_, 1);
  // With one-byte records the size, 2, is also the record number just past the end.
  SeekTo(f_, QuerySize(f_));
  WriteBlock(f_, "cd", 2);
  CloseFile(f_);
  EXPECT_EQ(TakeIoResult(), 0);
  std::ifstream in(dir_ / "grow");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
}

TEST_F(Files, CreateKeepsTheBytesOfAFileThatIsThere) {
  Assign(f_, Make("kept", "precious"));
  CreateEmpty(f_, 128);
  EXPECT_EQ(TakeIoResult(), 0);
  EXPECT_TRUE(f_.open);
  CloseFile(f_);
  EXPECT_EQ(fs::file_size(dir_ / "kept"), 8U);
}

TEST_F(Files, FailuresRecordDosCodes) {
  // Codes: 2 file not found, 3 path not found, 5 access denied. The system itself lets a folder be
  // opened for reading, so that case needs a refusal by OpenExisting.
  const struct {
    const char* what;
    std::string path;
    uint8_t mode;
    uint16_t code;
  } cases[] = {
      {"missing file", (dir_ / "absent").string(), kReadWrite, 2},
      {"missing folder", (dir_ / "absent" / "file").string(), kReadWrite, 3},
      {"file used as a folder", Make("plain", "x") + "/file", kReadWrite, 3},
      {"folder for writing", dir_.string(), kReadWrite, 5},
      {"folder for reading", dir_.string(), kReadOnly, 5},
      {"empty path", "", kReadOnly, 2},
  };
  for (const auto& c : cases) {
    FileVar f;
    Assign(f, c.path);
    OpenExisting(f, 1, c.mode);
    EXPECT_EQ(TakeIoResult(), c.code) << c.what;
    EXPECT_FALSE(f.open) << c.what;
  }
}

TEST_F(Files, TakeIoResultClearsTheCode) {
  char buffer[4];
  ReadBlock(f_, buffer, sizeof buffer);  // not open
  EXPECT_EQ(TakeIoResult(), 103);
  EXPECT_EQ(TakeIoResult(), 0);
}

TEST_F(Files, OperationsOnAClosedFileRecordFileNotOpen) {
  char buffer[4];
  // The plus turns each lambda into a plain function pointer, giving the list a single element
  // type.
  const auto calls = {
      +[](FileVar& f, char* b) { ReadBlock(f, b, 4); },
      +[](FileVar& f, char* b) { WriteBlock(f, b, 4); },
      +[](FileVar& f, char* /*b*/) { SeekTo(f, 0); },
      +[](FileVar& f, char* /*b*/) { QuerySize(f); },
      +[](FileVar& f, char* /*b*/) { AtEnd(f); },
      +[](FileVar& f, char* /*b*/) { CloseFile(f); },
  };
  for (auto call : calls) {
    call(f_, buffer);
    EXPECT_EQ(TakeIoResult(), 103);
  }
}

// The second open and the read on the unopened file fail too, but neither may replace the 2 from
// the first open.
TEST_F(Files, FirstFailureIsKeptUntilTaken) {
  FileVar missing;
  Assign(missing, (dir_ / "absent").string());
  OpenExisting(missing, 1);
  OpenExisting(missing, 1, kReadOnly);
  char buffer[4];
  ReadBlock(missing, buffer, 4);
  EXPECT_EQ(TakeIoResult(), 2);
}

TEST_F(Files, TheStartingTableHoldsTwentyHandles) {
  std::vector<FileVar> files(kStartHandleCount);
  const std::string path = Make("shared", "x");
  int opened = 0;
  for (FileVar& f : files) {
    Assign(f, path);
    OpenExisting(f, 1, kReadOnly);
    // Taking the code here also clears it, so the open after the loop records its own.
    if (TakeIoResult() != 0) break;
    ++opened;
  }
  // The standard devices already occupy entries, so fewer than 20 opens succeed; the exact number
  // depends on inherited descriptors.
  EXPECT_LT(opened, kStartHandleCount);
  FileVar one_more;
  Assign(one_more, path);
  OpenExisting(one_more, 1, kReadOnly);
  EXPECT_EQ(TakeIoResult(), 4);
  for (FileVar& f : files) {
    // Closing an entry that never opened would record 103 and spoil the last check.
    if (f.open) CloseFile(f);
  }
  EXPECT_EQ(TakeIoResult(), 0);
}

}  // namespace
