/*
 * Tests a path with stat, which follows links, so a dangling link counts as missing.
 */
#include <sys/stat.h>

#include <string>

#include "platform/blocking_call.h"
#include "utility/utility.h"

bool exist(std::string_view path) {
  // stat needs a terminating zero, which a view does not promise.
  const std::string terminated(path);
  struct stat info {};
  const BlockingCall call;
  return stat(terminated.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}
