// The signals the program handles. They are blocked in every thread and taken by a thread of
// their own, so that none interrupts the main flow: a break sets a flag that the main flow acts on
// at its next output or key read, or, while the main thread waits in a blocking call, ends the
// program at once; SIGTERM, SIGHUP and SIGQUIT give the terminal back and end the program; Ctrl-Z
// gives it back and stops the program until it is continued.
#pragma once

#include "platform/keyboard.h"

// Installs the handling for the run. Signals the parent ignores (nohup) stay ignored. `break_now`
// ends the program the way the break key does ("^C", exit code 255) and does not return; the
// signal thread calls it for a break that arrives during a blocking call.
void InstallSignalHandlers(Keyboard& keyboard, bool follow_resize, void (*break_now)());

// Ctrl-C was pressed while CheckBreak was true, and nobody has acted on it yet.
bool BreakPending();
void ClearBreak();
// The terminal changed its size since the last call.
bool TakeResize();
