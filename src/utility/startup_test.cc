/*
 * Checks what start-up leaves in global state: the capitals table, the video segment, the exit
 * chain and the handle table. The error report is tested in child processes, because it appears
 * only when a program ends. The tests in this process share those globals, so they put the exit
 * chain back in order before they finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/termination.h"
#include "utility/error_report.h"
#include "utility/utility.h"

namespace {

namespace fs = std::filesystem;

// The parameter is unsigned because 0x84 in a signed char would be a negative index.
char Up(unsigned char c) {
  return Upper[c];
}

// The library starts once per run; tests start it again and again, so each takes the report
// out of the exit chain afterwards.
void StartUtilityAgain() {
  StartUtility();
  // Without this, a second start would store RunTimeExitProc in OldExit, and the report would then
  // chain to itself.
  ExitProc = OldExit;
}

TEST(Upper, TurnsLettersAndUmlautsIntoCapitals) {
  StartUtilityAgain();
  for (int c = 'a'; c <= 'z'; ++c) EXPECT_EQ(Up(static_cast<unsigned char>(c)), c - 'a' + 'A');
  EXPECT_EQ(Up(0x84), '\x8E');  // ä
  EXPECT_EQ(Up(0x94), '\x99');  // ö
  EXPECT_EQ(Up(0x81), '\x9A');  // ü
  // ß (E1h), é (82h), the capital umlauts and the rest stay as they are.
  constexpr std::string_view kUnchanged("AZ0@[`{\0\xE1\x82\x8E\x99\x9A\xFF", 14);
  // The view is given its length of 14 because it contains a zero byte, at which a plain literal
  // would end.
  for (const char same : kUnchanged) {
    EXPECT_EQ(Up(static_cast<unsigned char>(same)), same) << static_cast<int>(same);
  }
}

TEST(Startup, VideoSegmentFollowsTheTerminal) {
  const struct {
    const char* term;
    uint16_t segment;
  } cases[] = {{nullptr, 0xB000}, {"dumb", 0xB000}, {"xterm-256color", 0xB800}, {"linux", 0xB800}};
  for (const auto& c : cases) {
    if (c.term == nullptr) {
      // A null pointer cannot be passed to setenv, so the row without a terminal removes the
      // variable.
      unsetenv("TERM");
    } else {
      setenv("TERM", c.term, 1);
    }
    StartUtilityAgain();
    EXPECT_EQ(Dummy, c.segment) << (c.term ? c.term : "(no TERM)");
  }
}

TEST(Startup, InstallsTheReportAtTheHeadOfTheExitChain) {
  // A procedure of the test's own makes the old head distinguishable from an empty chain.
  ExitProc = +[] {};
  const ExitProcedure before = ExitProc;
  // Called directly, since StartUtilityAgain would take the report out before it can be checked.
  StartUtility();
  EXPECT_EQ(ExitProc, &RunTimeExitProc);
  EXPECT_EQ(OldExit, before);
  ExitProc = nullptr;
}

TEST(Startup, HandleTableHolds255FilesAndDropsInheritedOnes) {
  // A descriptor the parent passed on as handle 7 is not reachable after start-up.
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(dup2(inherited, 7), 7);
  // Builds the table anew now that descriptor 7 is open; the next check proves the handle was
  // there before start-up drops it.
  InitHandleTable();
  EXPECT_EQ(ProcessHandles.entries[7], 7);
  StartUtilityAgain();
  EXPECT_EQ(ProcessHandles.count, 255);
  for (int h = 0; h < 5; ++h) EXPECT_EQ(ProcessHandles.entries[h], h);
  for (int h = 5; h < 255; ++h) EXPECT_EQ(ProcessHandles.entries[h], kFreeHandle) << h;

  const fs::path name = fs::temp_directory_path() / ("handles." + std::to_string(getpid()));
  close(open(name.c_str(), O_WRONLY | O_CREAT, 0600));
  // Forty variables open the same file at once, each needing a handle of its own, which takes the
  // table well past handle 19.
  std::vector<FileVar> files(40);
  for (FileVar& f : files) {
    Assign(f, name.string());
    OpenExisting(f, 1, kReadOnly);
    EXPECT_EQ(TakeIoResult(), 0);
  }
  for (FileVar& f : files) CloseFile(f);
  // One check covers all the closes, as a failed one leaves its result pending.
  EXPECT_EQ(TakeIoResult(), 0);
  fs::remove(name);
  close(7);
  close(inherited);
}

// What a run that ends with `code` writes to standard output.
std::string OutputOfRunError(uint16_t code) {
  // The process number keeps parallel runs from sharing a file. It is taken before the child
  // starts, so both sides use the same name.
  const fs::path file = fs::temp_directory_path() / ("report_test." + std::to_string(getpid()));
  // The statement runs in a child process, so the redirected output and changed exit chain do not
  // touch this one. EXPECT_EXIT matches only standard error, hence the file for standard output.
  // An exit status keeps eight bits: code 258 ends with 2.
  EXPECT_EXIT(
      {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        unsetenv("TERM");
        ExitProc = nullptr;
        OpenConsole();
        StartUtility();
        if (code == 0) Halt(0);
        RunError(code, reinterpret_cast<const void*>(&OutputOfRunError));
      },
      ::testing::ExitedWithCode(code & 0xFF), "");
  std::ifstream in(file);
  std::string text(std::istreambuf_iterator<char>(in), {});
  fs::remove(file);
  return text;
}

TEST(ErrorReportDeath, ExplainsTheNumberBeforeTheRuntimeErrorLine) {
  // The explanation shows the code as a signed 16-bit number, the last line only its low byte:
  // 65535 gives -1 and 255.
  const struct {
    uint16_t code;
    const char* explained;
    const char* number;
  } cases[] = {
      {2, "Datei nicht gefunden", "002"},
      {101, "Schreibfehler auf Datenträger", "101"},
      {213, "Collection-Index-Bereichsüberschreitung", "213"},  // a pipe drops trailing blanks
      {7, "- unbekannter Fehler - (7)", "007"},
      {59, "- unbekannter Fehler - (59)", "059"},
      {258, "- unbekannter Fehler - (258)", "002"},  // looked up with all 16 bits
      {65535, "- unbekannter Fehler - (-1)", "255"},
  };
  for (const auto& c : cases) {
    const std::string out = OutputOfRunError(c.code);
    const std::string expected_start =
        std::string("\nFehlerklartext: ") + c.explained + "\nRuntime error " + c.number + " at ";
    // Only the start is compared, because the address after " at " differs between builds.
    EXPECT_EQ(out.substr(0, expected_start.size()), expected_start) << c.code;
    EXPECT_EQ(out.back(), '\n');
  }
}

// Halt(0) leaves no error address, so the report returns before writing even its blank line.
TEST(ErrorReportDeath, OrdinaryEndPrintsNothing) {
  EXPECT_EQ(OutputOfRunError(0), "");
}

}  // namespace
