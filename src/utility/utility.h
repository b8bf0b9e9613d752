// The utility library: what the transfer tool (and other programs) use besides the platform.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// True when `path` names an existing entry that is not a folder. Opens nothing, changes
// nothing, and leaves a pending I/O result as it was.
bool exist(std::string_view path);

// Draws a 21-cell progress bar for `amt` of `total` with its percentage at column x of row y,
// then puts the cursor back where it was.
void STATUSBAR(int64_t total, int64_t amt, uint8_t x, uint8_t y);

// Busy-waits `ms` milliseconds.
void Wait(uint16_t ms);

// Upper-case form of every code page 437 character, German umlauts included.
extern std::array<char, 256> Upper;
// Segment of text video memory: B000h for a monochrome display, B800h for colour.
extern uint16_t Dummy;

// Prepares the library: runs once, after the platform and before the main program.
void StartUtility();
