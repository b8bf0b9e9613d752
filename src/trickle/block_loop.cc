// The resumable copy: an outer loop that (re)opens the source at the target's length, and an
// inner loop that appends one block at a time and commits it by closing the target.
#include "platform/console.h"
#include "platform/platform.h"
#include "trickle/figures.h"
#include "trickle/transfer.h"
#include "utility/utility.h"

namespace {

constexpr uint8_t kBarColumn = 52;
constexpr char kEscape = 27;
constexpr int kBlocksPerUpdate = 20;
constexpr uint16_t kNoProgressPossible = 100;

// Reads that succeed but can never complete the copy (the target is longer than the source, or
// the source changed its length) are retried, with pauses, for a few seconds before the copy
// gives up: a network mount may report a file shorter for a moment after its link broke.
constexpr int kNoProgressPauseMs = 250;
constexpr int kNoProgressRetries = 20;
int no_progress_retries = 0;

enum class Outcome { kSourceEnded, kReadFailed, kReadShort };

void AppendBlockToTarget() {
  OpenExisting(fto, 1);
  IoCheck();
  const int64_t end = QuerySize(fto);
  IoCheck();
  SeekTo(fto, end);
  IoCheck();
  WriteBlock(fto, buf, result);
  IoCheck();
  CloseFile(fto);
  IoCheck();
}

// Every 20th block: one key is taken (Esc ends the program) and the bar is redrawn.
void UpdateProgress() {
  if (KeyPressed() && ReadKey() == kEscape) Halt(0);
  STATUSBAR(fsize, tsize, kBarColumn, WhereY());
}

bool Accepted(uint16_t failure) {
  if (failure != 0) return false;
  // A short read is the end of the source only where the source ended when it was measured.
  return result == bsize || tsize + result == fsize;
}

Outcome CopyBlocks() {
  for (;;) {
    result = static_cast<uint16_t>(ReadBlock(ffrom, buf, bsize));
    const uint16_t failure = TakeIoResult();
    if (!Accepted(failure)) {
      GotoXY(1, WhereY());
      Write("Resume because IO at ", itoapunkt(tsize / 1024), " kB)");
      return failure != 0 ? Outcome::kReadFailed : Outcome::kReadShort;
    }
    AppendBlockToTarget();
    tsize += result;
    statcount = static_cast<int16_t>(statcount + 1);
    if (result > 0) no_progress_retries = 0;
    if (statcount % kBlocksPerUpdate == 0) UpdateProgress();
    const bool ended = AtEnd(ffrom);
    IoCheck();
    if (ended) return Outcome::kSourceEnded;
  }
}

// The first retry at a place follows at once (a short read may have been a passing fault); only
// further retries at the same place pause, until the copy gives up.
void RetryWithoutProgress() {
  ++no_progress_retries;
  if (no_progress_retries > kNoProgressRetries) RunErrorHere(kNoProgressPossible);
  if (no_progress_retries > 1) SleepMilliseconds(kNoProgressPauseMs);
}

}  // namespace

void CopyResumably() {
  bool resuming_after_failure = false;
  do {
    if (tsize > 0) Write("Resuming at ", itoapunkt(tsize / 1024), " kB");
    OpenExisting(ffrom, 1, kReadOnly);
    IoCheck();
    SeekTo(ffrom, tsize);
    IoCheck();
    AdviseSequential(ffrom);
    // A read that broke may have left pages in the cache that never came from the server.
    if (resuming_after_failure) DropCachedPages(ffrom, tsize);
    STATUSBAR(fsize, tsize, kBarColumn, WhereY());
    const Outcome outcome = CopyBlocks();
    // The source was only read, so its close cannot lose data; on a mount whose link just broke
    // it fails as well, and that must not end a copy that can resume.
    CloseFile(ffrom);
    TakeIoResult();
    resuming_after_failure = outcome != Outcome::kSourceEnded;
    if (fsize != tsize && outcome != Outcome::kReadFailed) RetryWithoutProgress();
  } while (fsize != tsize);
  WriteLn();
  Halt(0);
}
