// The resumable copy: an outer loop that (re)opens the source at the target's length, and an
// inner loop that appends one block at a time and commits it by closing the target.
#include <algorithm>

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

// Reads that fail at one place: the first few are retried at once (a passing fault costs
// nothing), then each retry waits twice as long as the one before, up to about a second, so a
// read that fails for good costs next to no CPU and adds a line a second at most.
constexpr int kImmediateRetries = 3;
constexpr int kFirstPauseMs = 50;
constexpr int kLongestPauseMs = 1000;
int64_t failure_place = -1;
int failures_here = 0;

enum class Outcome {
  kAccepted,
  kSourceEnded,
  kReadFailed,
  kReadShort,
  // More bytes than the source had when it was measured: it grew, or it is not a file whose
  // length was measured at all (/proc). Nothing is appended past the measured length.
  kReadTooLong,
};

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

Outcome Judged(uint16_t failure) {
  if (failure != 0) return Outcome::kReadFailed;
  if (tsize + result > fsize) return Outcome::kReadTooLong;
  // A short read is the end of the source only where the source ended when it was measured.
  if (result != bsize && tsize + result != fsize) return Outcome::kReadShort;
  return Outcome::kAccepted;
}

Outcome CopyBlocks() {
  for (;;) {
    result = static_cast<uint16_t>(ReadBlock(ffrom, buf, bsize));
    const Outcome read = Judged(TakeIoResult());
    if (read != Outcome::kAccepted) {
      GotoXY(1, WhereY());
      Write("Resume because IO at ", itoapunkt(tsize / 1024), " kB)");
      return read;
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

void PauseAfterFailure() {
  if (tsize != failure_place) {
    failure_place = tsize;
    failures_here = 0;
  }
  ++failures_here;
  if (failures_here <= kImmediateRetries) return;
  const int doublings = std::min(failures_here - kImmediateRetries - 1, 5);
  SleepMilliseconds(std::min(kLongestPauseMs, kFirstPauseMs << doublings));
}

// What follows a pass of the block loop that did not end the copy.
void BeforeTheNextPass(Outcome outcome) {
  if (outcome == Outcome::kReadFailed) {
    PauseAfterFailure();
  } else {
    RetryWithoutProgress();
  }
}

}  // namespace

void CopyResumably() {
  bool resuming_after_failure = false;
  Outcome outcome = Outcome::kSourceEnded;
  do {
    if (tsize > 0) Write("Resuming at ", itoapunkt(tsize / 1024), " kB");
    // The first pass reads from the open that measured the source: a mount that fetches whole
    // files at open (davfs2) then fetches the source once.
    if (!ffrom.open) {
      OpenExisting(ffrom, 1, kReadOnly);
      IoCheck();
    }
    SeekTo(ffrom, tsize);
    IoCheck();
    AdviseSequential(ffrom);
    // A read that broke may have left pages in the cache that never came from the server.
    if (resuming_after_failure) DropCachedPages(ffrom, tsize);
    STATUSBAR(fsize, tsize, kBarColumn, WhereY());
    outcome = CopyBlocks();
    // The source was only read, so its close cannot lose data; on a mount whose link just broke
    // it fails as well, and that must not end a copy that can resume.
    CloseFile(ffrom);
    TakeIoResult();
    resuming_after_failure = outcome != Outcome::kSourceEnded;
    // A source that delivers more than it had is not copied yet, even at the measured length.
    if (fsize != tsize || outcome == Outcome::kReadTooLong) BeforeTheNextPass(outcome);
  } while (fsize != tsize || outcome == Outcome::kReadTooLong);
  WriteLn();
  Halt(0);
}
