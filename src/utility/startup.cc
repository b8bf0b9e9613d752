#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "utility/error_report.h"
#include "utility/utility.h"
#include "utility/wait.h"

std::array<char, 256> Upper{};
uint16_t Dummy = 0;

namespace {

constexpr int maxFile = 255;
constexpr int kStandardHandles = 5;  // input, output, error, auxiliary, printer

// The process's handle table from start-up on; it must outlive every open file.
std::array<int, maxFile> puffer{};

void FillUpper() {
  for (int c = 0; c < 256; ++c) {
    Upper[static_cast<size_t>(c)] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  Upper[0x84] = '\x8E';  // ä
  Upper[0x94] = '\x99';  // ö
  Upper[0x81] = '\x9A';  // ü
}

// Monochrome where there is no screen to speak of, colour everywhere else.
uint16_t GetVideoSegment() {
  const char* term = std::getenv("TERM");
  const bool monochrome = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
  return monochrome ? 0xB000 : 0xB800;
}

// The system must let the process hold as many files as its handle table can.
void AllowOpenFiles(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void EnlargeHandleTable() {
  puffer.fill(kFreeHandle);
  for (int h = 0; h < kStandardHandles; ++h) {
    puffer[static_cast<size_t>(h)] = ProcessHandles.entries[h];
  }
  // Descriptors passed on from the parent as handles 5 to 19 are not carried over.
  ProcessHandles = {puffer.data(), maxFile};
  // Descriptors 0 to 4 and those inherited stay taken, so leave room above them.
  AllowOpenFiles(maxFile + kStartHandleCount);
}

}  // namespace

void StartUtility() {
  FillUpper();
  Dummy = GetVideoSegment();
  EnlargeHandleTable();
  OldExit = ExitProc;
  ExitProc = RunTimeExitProc;
  WaitInit();
}
