#include <string_view>

#include "platform/console.h"
#include "platform/platform.h"
#include "trickle/transfer.h"
#include "utility/utility.h"

alignas(4096) char buf[bsize];
FileVar ffrom;
FileVar fto;
int64_t fsize = 0;
int64_t tsize = 0;
uint16_t result = 0;
int16_t statcount = 0;

namespace {

constexpr std::string_view kBanner =
    "TRICKLE                   Resumable copy from a flaky network drive";

constexpr std::string_view kUsage[] = {
    "Usage: TRICKLE <FROM> <TO>",
    "",
    "TO should be on a lokal drive, FROM on a netdrive",
    "Otherwise functionality is NOT given!",
    "",
    "",
    "TRICKLE is written to get a file over a poor Network-Connection",
    "It features automaric continue and append if the connection breaks",
    "",
    "It is NOT ment to be user in the Internet. Better tools for this purpose exist!",
    "",
};

// The source stays open for the copy's first pass (block_loop.cc).
void MeasureSource() {
  Assign(ffrom, ParamStr(1));
  // Read access is all a copy needs, so a read-only share or file can be copied.
  OpenExisting(ffrom, 1, kReadOnly);
  IoCheck();
  fsize = QuerySize(ffrom);
  IoCheck();
}

void MeasureTarget() {
  Assign(fto, ParamStr(2));
  if (!exist(ParamStr(2))) {
    CreateEmpty(fto, 128);
    IoCheck();
  }
  OpenExisting(fto, 1);  // closes the file that CreateEmpty left open
  IoCheck();
  // Two runs appending to one target would interleave their blocks: the second one stops here.
  LockUntilTheEnd(fto);
  IoCheck();
  tsize = QuerySize(fto);
  IoCheck();
  CloseFile(fto);
  IoCheck();
}

}  // namespace

void MeasureFiles() {
  CheckBreak = true;
  WriteLn(kBanner);
  WriteLn();
  if (ParamCount() < 2) {
    for (const std::string_view line : kUsage) WriteLn(line);
    Halt(0);
  }
  WriteLn("COPYING ", Shown{ParamStr(1)}, " --> ", Shown{ParamStr(2)});
  statcount = 0;
  MeasureSource();
  MeasureTarget();
}
