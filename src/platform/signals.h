// The signals the console handles. Handlers only set flags for the main flow, except those that
// end or stop the program: they give the terminal back first.
#pragma once

#include "platform/keyboard.h"

// Installs the handlers for the run. Signals the parent ignores (nohup) stay ignored.
void InstallSignalHandlers(Keyboard& keyboard, bool follow_resize);

// Ctrl-C was pressed while CheckBreak was true, and nobody has acted on it yet.
bool BreakPending();
void ClearBreak();
// The terminal changed its size since the last call.
bool TakeResize();
