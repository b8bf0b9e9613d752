/*
 * Checks the translation of errno values to DOS codes, and the look at the parent folder that
 * opening adds. The second test consults the real file system, so the folders it calls missing
 * must not exist there.
 */
#include "platform/errno_table.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// EIO is the one row whose code depends on the direction. EINVAL is in no table entry and so
// covers the fallback, 31.
TEST(ErrnoTable, MapsLinuxErrorsToDosCodes) {
  const struct {
    int err;
    uint16_t reading;
    uint16_t writing;
  } cases[] = {
      {ENOENT, 2, 2},      {ENOTDIR, 3, 3},        {ENAMETOOLONG, 3, 3}, {ELOOP, 3, 3},
      {EMFILE, 4, 4},      {ENFILE, 4, 4},         {EACCES, 5, 5},       {EPERM, 5, 5},
      {EISDIR, 5, 5},      {ETXTBSY, 5, 5},        {EBUSY, 5, 5},        {EBADF, 6, 6},
      {ENOMEM, 8, 8},      {ENOSPC, 101, 101},     {EDQUOT, 101, 101},   {EFBIG, 101, 101},
      {EROFS, 150, 150},   {ENOMEDIUM, 152, 152},  {ENXIO, 152, 152},    {ENODEV, 152, 152},
      {EIO, 161, 160},     {EHOSTUNREACH, 53, 53}, {ENETDOWN, 53, 53},   {ENETUNREACH, 53, 53},
      {EHOSTDOWN, 53, 53}, {ENOTCONN, 64, 64},     {ECONNRESET, 64, 64}, {ECONNABORTED, 64, 64},
      {ETIMEDOUT, 64, 64}, {ESTALE, 59, 59},       {EREMOTEIO, 59, 59},  {EINVAL, 31, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DosErrorFor(c.err, Direction::kReading), c.reading) << c.err;
    EXPECT_EQ(DosErrorFor(c.err, Direction::kWriting), c.writing) << c.err;
  }
}

// A bare name has "." as its parent, which exists, hence 2. EACCES skips the folder check and
// stays 5.
TEST(ErrnoTable, MissingFolderOnTheWayIsPathNotFound) {
  EXPECT_EQ(DosOpenErrorFor(ENOENT, "/tmp/no-such-file-here"), 2);
  EXPECT_EQ(DosOpenErrorFor(ENOENT, "no-such-file-here"), 2);
  EXPECT_EQ(DosOpenErrorFor(ENOENT, "/no-such-folder-here/file"), 3);
  EXPECT_EQ(DosOpenErrorFor(ENOENT, "no-such-folder-here/file"), 3);
  EXPECT_EQ(DosOpenErrorFor(EACCES, "/no-such-folder-here/file"), 5);
}

}  // namespace
