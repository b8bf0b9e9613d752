#include "platform/errno_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

struct Mapping {
  int err;
  uint16_t dos;
};

// 53 network path not found, 59 unexpected network error, 64 network name deleted (the
// connection to the server dropped), 150 write-protected, 152 drive not ready.
constexpr Mapping kTable[] = {
    {ENOENT, 2},     {ENOTDIR, 3},       {ENAMETOOLONG, 3},  {ELOOP, 3},        {EMFILE, 4},
    {ENFILE, 4},     {EACCES, 5},        {EPERM, 5},         {EISDIR, 5},       {ETXTBSY, 5},
    {EBUSY, 5},      {EBADF, 6},         {ENOMEM, 8},        {ENOSPC, 101},     {EDQUOT, 101},
    {EFBIG, 101},    {EROFS, 150},       {ENOMEDIUM, 152},   {ENXIO, 152},      {ENODEV, 152},
    {EHOSTDOWN, 53}, {EHOSTUNREACH, 53}, {ENETDOWN, 53},     {ENETUNREACH, 53}, {ECONNREFUSED, 53},
    {ENOTCONN, 64},  {ECONNRESET, 64},   {ECONNABORTED, 64}, {ETIMEDOUT, 64},   {ESTALE, 59},
    {EREMOTEIO, 59}, {ECOMM, 59},        {EPROTO, 59},
};

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder a path names its file in; "" for the current one.
std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool IsSocket(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

uint16_t DosErrorFor(int err, Direction direction) {
  if (err == EIO) return direction == Direction::kReading ? 161 : 160;
  for (const Mapping& m : kTable) {
    if (m.err == err) return m.dos;
  }
  return kGeneralFailure;
}

uint16_t DosOpenErrorFor(int err, std::string_view path) {
  if (err == ENOENT && !path.empty() && !DirectoryExists(ParentOf(path))) return 3;
  // A socket cannot be opened (ENXIO, elsewhere "no such device"): it is no file to copy.
  if (err == ENXIO && IsSocket(std::string(path))) return 5;
  return DosErrorFor(err, Direction::kReading);
}

uint16_t DosCreateErrorFor(int err) {
  // Creating fails with ENOENT only when a folder on the way is missing, also when the name is a
  // link that points into one.
  if (err == ENOENT) return 3;
  return DosErrorFor(err, Direction::kReading);
}
