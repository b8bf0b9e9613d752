// Start of the platform: the command line, the handle table and the console.
#pragma once

#include <string_view>

// Runs before anything else; keeps the command line as the shell split it.
void StartPlatform(int argc, char** argv);

// Number of arguments after the program name.
int ParamCount();
// Argument n (1-based); empty past the last one.
std::string_view ParamStr(int n);

// Sleeps `ms` milliseconds; the break key cuts the sleep short and ends the program.
void SleepMilliseconds(int ms);
