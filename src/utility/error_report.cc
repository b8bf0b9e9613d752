#include "utility/error_report.h"

#include "platform/console.h"
#include "utility/error_table.h"

ExitProcedure OldExit = nullptr;

void RunTimeExitProc() {
  // Out of the chain before anything can fail, so the report never runs twice.
  ExitProc = OldExit;
  if (ErrorAddr == nullptr) return;
  WriteLn();
  Write("Fehlerklartext: ");
  if (const auto text = ErrorTextFor(ExitCode)) {
    WriteLn(*text);
  } else {
    WriteLn("- unbekannter Fehler - (", Field{static_cast<int16_t>(ExitCode), 0}, ")");
  }
}
