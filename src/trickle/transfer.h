// The transfer tool's state, which lives for the whole run, and its two stages.
#pragma once

#include <cstdint>

#include "platform/files.h"

// Block size: every read and every append moves at most this many bytes.
inline constexpr int64_t bsize = 32768;

extern char buf[bsize];
extern FileVar ffrom;      // the source
extern FileVar fto;        // the target
extern int64_t fsize;      // length of the source, measured once at the start
extern int64_t tsize;      // bytes in the target: where the copy goes on from
extern uint16_t result;    // bytes delivered by the last read
extern int16_t statcount;  // blocks appended in this run; wraps after 32,767

// Greets the user, explains the command line when it is incomplete, and measures both files.
void MeasureFiles();
// Copies from the target's length on, resuming after failed reads, until the target is as long
// as the source. Ends the program.
[[noreturn]] void CopyResumably();
