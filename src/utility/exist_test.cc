/*
 * Runs exist against real entries in a temporary folder that is created afresh for each test and
 * removed with its contents afterwards. One test goes through kinds of paths, the other checks
 * that the call leaves the pending I/O result alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "utility/utility.h"

namespace {

namespace fs = std::filesystem;

class Exist : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "exist_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates a one-byte file and returns its full path. Missing parent folders are made first, so
  // the name may contain slashes.
  std::string Make(const std::string& name) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }
  fs::path dir_;
};

TEST_F(Exist, OnlyAnEntryThatIsNotAFolderCounts) {
  const std::string read_only = Make("read-only");
  chmod(read_only.c_str(), 0444);
  // The two names alone make 121 characters, so the path exceeds 79 wherever the temporary folder
  // lies.
  const std::string long_name = Make(std::string(60, 'd') + "/" + std::string(60, 'f'));
  // "pla?n" would match the existing "plain" if wildcards were expanded, while "star*name" is the
  // literal name of a file.
  const struct {
    const char* what;
    std::string path;
    bool exists;
  } cases[] = {
      {"plain file", Make("plain"), true},
      {"read-only file", read_only, true},
      {"hidden file", Make(".hidden"), true},
      {"path of more than 79 characters", long_name, true},
      {"the same path cut at 79", long_name.substr(0, 79), false},
      {"folder", dir_.string(), false},
      {"missing", (dir_ / "absent").string(), false},
      {"missing folder", (dir_ / "absent" / "file").string(), false},
      {"empty path", "", false},
      {"wildcards are not expanded", (dir_ / "pla?n").string(), false},
      {"wildcard in a real name", Make("star*name"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exist(c.path), c.exists) << c.what;
  }
}

TEST_F(Exist, LeavesAPendingResultAlone) {
  // A non-zero value stands in for an earlier error; a missing and an existing path are both
  // tried, as either outcome could overwrite it.
  InOutRes = 2;
  exist((dir_ / "absent").string());
  exist(Make("there"));
  EXPECT_EQ(InOutRes, 2);
  // InOutRes is global, so the made-up error must not reach later tests.
  InOutRes = 0;
}

}  // namespace
