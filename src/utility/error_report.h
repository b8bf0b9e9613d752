// The exit procedure that explains a run-time error in German before the run time's own line.
#pragma once

#include "platform/termination.h"

// Head of the exit chain before the report installed itself.
extern ExitProcedure OldExit;
void RunTimeExitProc();
