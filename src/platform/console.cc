/*
 * Turns the program's code page 437 bytes and text in the locale's encoding into cells on one
 * shared Screen, whose renderer draws on a terminal or writes plain output for a pipe. OpenConsole
 * chooses the renderer and builds the glyph table that program bytes are looked up in, so it has
 * to run before any output. The Put functions work on the screen; EndStatement then flushes,
 * records a failure in InOutRes and checks for a break. Keys come from Keyboard, which is also fed
 * whatever was typed while the cursor query waited for its answer.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/blocking_call.h"
#include "platform/cp437.h"
#include "platform/errno_table.h"
#include "platform/keyboard.h"
#include "platform/renderers.h"
#include "platform/screen.h"
#include "platform/signals.h"

volatile bool CheckBreak = true;

namespace {

constexpr int kDefaultWidth = 80;
constexpr int kDefaultHeight = 25;
constexpr int kCursorReplyTimeoutMs = 200;

struct Console {
  Output out{STDOUT_FILENO};
  // In a pipe the screen is one row of the widest size, so every line feed writes a line.
  Screen screen{Screen::kMaxSize, 1};
  // Both renderers are constructed from `out`, so it must stay declared above them.
  TerminalRenderer terminal{out};
  PipeRenderer pipe{out};
  bool smart = false;
  bool open = false;
  Keyboard keyboard;
  std::array<Cell, 256> glyphs{};
  // The scan code ReadKey still owes its caller after returning 0; negative when none is owed.
  int pending_scan_code = -1;
};

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialised.
Console& TheConsole() {
  static Console console;
  return console;
}

// --- characters -------------------------------------------------------------------------------

void EncodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+2592, for example, becomes E2 96 92: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The user's locale decides the output encoding; without one (the C locale) it is UTF-8.
void ChooseEncoding() {
  std::setlocale(LC_CTYPE, "");
  // glibc gives this codeset name for the C locale. Only LC_CTYPE changes, so the other locale
  // categories stay as they were.
  if (std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

Cell GlyphFor(char32_t c) {
  std::string bytes;
  std::array<char, MB_LEN_MAX> encoded{};
  std::mbstate_t state{};
  const size_t size = std::wcrtomb(encoded.data(), static_cast<wchar_t>(c), &state);
  if (size != static_cast<size_t>(-1)) {
    bytes.assign(encoded.data(), size);
  } else {
    // The locale's encoding lacks this character, so its UTF-8 form is used instead.
    EncodeUtf8(c, bytes);
  }
  return Cell::Of(bytes);
}

// Must follow ChooseEncoding, because wcrtomb encodes for the locale in force at the time of the
// call.
void BuildGlyphs(Console& console) {
  for (size_t b = 0; b < console.glyphs.size(); ++b) {
    console.glyphs[b] = GlyphFor(cp437::kToUnicode[b]);
  }
}

// --- terminal ---------------------------------------------------------------------------------

void ReadTerminalSize(Console& console) {
  winsize size{};
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  // The call can succeed and still report zero columns or rows; the defaults then stand.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    width = size.ws_col;
    height = size.ws_row;
  }
  console.screen.Resize(width, height);
}

// Parses "ESC [ row ; column R" at the start of `reply`; returns its length, or 0.
size_t ParseCursorReply(std::string_view reply, int& column, int& row) {
  // The shortest reply, ESC [ 1 ; 1 R, has 6 bytes. ESC [ 12 ; 40 R gives row 12, column 40 and
  // length 8. A reply cut off by the end of the buffer yields 0, so the caller can try again with
  // more bytes.
  if (reply.size() < 6 || reply[0] != '\x1b' || reply[1] != '[') return 0;
  const char* p = reply.data() + 2;
  const char* end = reply.data() + reply.size();
  auto r = std::from_chars(p, end, row);
  if (r.ec != std::errc{} || r.ptr == end || *r.ptr != ';') return 0;
  auto c = std::from_chars(r.ptr + 1, end, column);
  if (c.ec != std::errc{} || c.ptr == end || *c.ptr != 'R') return 0;
  return static_cast<size_t>(c.ptr + 1 - reply.data());
}

// Asks the terminal where the cursor is. Keys typed meanwhile are kept for the program.
bool QueryCursor(Console& console, int& column, int& row) {
  const int fd = console.keyboard.fd();
  constexpr std::string_view kQuery = "\x1b[6n";
  if (write(STDOUT_FILENO, kQuery.data(), kQuery.size()) != static_cast<ssize_t>(kQuery.size())) {
    return false;
  }
  std::string received;
  int waited_ms = 0;
  while (waited_ms < kCursorReplyTimeoutMs) {
    pollfd request{fd, POLLIN, 0};
    if (poll(&request, 1, 10) > 0) {
      char bytes[64];
      const ssize_t got = read(fd, bytes, sizeof bytes);
      if (got > 0) received.append(bytes, static_cast<size_t>(got));
    } else {
      waited_ms += 10;
    }
    // Every ESC is tried, since a key typed before the reply may start with one too. The whole
    // buffer is searched again each round, which finds a reply split over two reads.
    for (size_t at = received.find('\x1b'); at != std::string::npos;
         at = received.find('\x1b', at + 1)) {
      const size_t length = ParseCursorReply(std::string_view(received).substr(at), column, row);
      if (length == 0) continue;
      // What surrounds the reply was typed: from "a", reply, "b" the keyboard gets "a" and then
      // "b".
      console.keyboard.Feed(std::string_view(received).substr(0, at));
      console.keyboard.Feed(std::string_view(received).substr(at + length));
      return true;
    }
  }
  console.keyboard.Feed(received);
  return false;
}

// With a keyboard that is not raw the terminal is not asked, and the cursor is taken to be at the
// left of the bottom row.
void PlaceCursorFromTerminal(Console& console) {
  int column = 1;
  int row = console.screen.height();
  if (console.keyboard.raw() && QueryCursor(console, column, row) &&
      column > console.screen.width()) {
    // The terminal holds a wrap it has not made yet: make it, so both agree from here on.
    console.out.Append("\r\n");
    console.out.Flush();
    column = 1;
    ++row;
  }
  console.screen.PlaceCursor(column, row);
}

// Called before a run of text or a cursor move, so the size does not change in the middle of one.
void FollowResize(Console& console) {
  if (TakeResize()) ReadTerminalSize(console);
}

// Runs on the main flow, or on the signal thread while the main thread waits in a blocking call.
[[noreturn]] void Break() {
  Console& console = TheConsole();
  ClearBreak();
  console.keyboard.Discard();
  console.pending_scan_code = -1;
  InOutRes = 0;
  // Put directly, because WriteLn would end in EndStatement with its own break and output checks.
  console_detail::Put("^C");
  console_detail::PutLineEnd();
  static_cast<void>(console.out.Flush());
  Halt(255);
}

void BreakCheck() {
  if (BreakPending()) Break();
}

void PutProgramByte(Console& console, unsigned char byte) {
  switch (byte) {
    case '\r':
      console.screen.CarriageReturn();
      return;
    case '\n':
      console.screen.LineFeed();
      return;
    case '\b':
      console.screen.Backspace();
      return;
    // The bell is swallowed: it draws no glyph and leaves the cursor alone.
    case '\a':
      return;
    default:
      // Control codes not handled above have a glyph as well; byte 0x01 shows as ☺.
      console.screen.Put(console.glyphs[byte]);
  }
}

}  // namespace

void OpenConsole() {
  Console& console = TheConsole();
  if (console.open) return;
  console.open = true;
  ChooseEncoding();
  BuildGlyphs(console);
  const char* term = std::getenv("TERM");
  console.smart = isatty(STDOUT_FILENO) != 0 && term != nullptr && *term != '\0' &&
                  std::strcmp(term, "dumb") != 0;
  // Break is handed over as a callback so that the signal thread can end the program while the
  // main thread waits.
  InstallSignalHandlers(console.keyboard, console.smart, Break);
  console.keyboard.Start();
  if (console.smart) {
    // The size comes first: placing the cursor relies on the screen's width and height.
    ReadTerminalSize(console);
    console.screen.set_renderer(&console.terminal);
    PlaceCursorFromTerminal(console);
  } else {
    console.screen.set_renderer(&console.pipe);
  }
}

// Sets neither a renderer nor `open`, so CloseConsole does nothing for a console set up only this
// way.
void OpenOffscreenConsole(int width, int height) {
  Console& console = TheConsole();
  ChooseEncoding();
  BuildGlyphs(console);
  console.screen = Screen(width, height);
  console.screen.PlaceCursor(1, 1);
}

const Screen& ConsoleScreen() {
  return TheConsole().screen;
}

void CloseConsole() {
  Console& console = TheConsole();
  if (!console.open) return;
  console.open = false;
  // Finish precedes the flush, so that anything it adds to the output still goes out.
  if (!console.smart) console.pipe.Finish(console.screen);
  static_cast<void>(console.out.Flush());
  console.keyboard.Restore();
}

uint8_t WhereX() {
  return static_cast<uint8_t>(TheConsole().screen.x());
}
uint8_t WhereY() {
  return static_cast<uint8_t>(TheConsole().screen.y());
}

void GotoXY(uint8_t x, uint8_t y) {
  Console& console = TheConsole();
  FollowResize(console);
  console.screen.GotoXY(x, y);
  // The cursor is seen where the program left it, not at the last character written.
  static_cast<void>(console.out.Flush());
}

// A scan code still owed counts as a key, so a loop that reads while this holds gets both halves.
bool KeyPressed() {
  Console& console = TheConsole();
  return console.pending_scan_code >= 0 || console.keyboard.KeyWaiting();
}

char ReadKey() {
  Console& console = TheConsole();
  BreakCheck();
  if (console.pending_scan_code >= 0) {
    const char scan_code = static_cast<char>(console.pending_scan_code);
    console.pending_scan_code = -1;
    return scan_code;
  }
  PcKey key{};
  {
    // The inner block ends this stretch before the break check below, which is then the main
    // thread's own.
    const BlockingCall waiting_for_a_key;
    // Without a keyboard only the break key can end the wait.
    while (!console.keyboard.NextKey(key)) pause();
  }
  BreakCheck();
  // With character 0 and scan code 72, the caller gets 0 now and 72 on the next call.
  if (key.character == 0) console.pending_scan_code = key.scan_code;
  return key.character;
}

// Returns if no break is pending; the caller then repeats its system call.
void OnInterruptedCall() {
  BreakCheck();
}

namespace console_detail {

void Put(std::string_view cp437) {
  Console& console = TheConsole();
  FollowResize(console);
  for (const char byte : cp437) PutProgramByte(console, static_cast<unsigned char>(byte));
}

void Put(char cp437) {
  Put(std::string_view(&cp437, 1));
}

// Characters of the locale's encoding, each taking the columns the terminal gives it. Control
// characters and bytes that are not characters show as "?", so a name cannot steer the terminal.
void Put(Shown text) {
  Console& console = TheConsole();
  FollowResize(console);
  std::mbstate_t state{};
  size_t at = 0;
  while (at < text.bytes.size()) {
    wchar_t c = 0;
    const size_t length = std::mbrtowc(&c, text.bytes.data() + at, text.bytes.size() - at, &state);
    // mbrtowc reports its failures as huge size_t values, which the comparison catches; 0 means a
    // NUL byte.
    if (length == 0 || length > text.bytes.size() - at) {  // invalid or cut short
      console.screen.Put(Cell::Of("?"));
      // The conversion state is unspecified after an error. Starting afresh one byte on lets the
      // rest still be read: in UTF-8, "a", 0xFF, "b" shows as "a?b".
      state = {};
      ++at;
      continue;
    }
    const std::string_view bytes = text.bytes.substr(at, length);
    at += length;
    const int width = std::iswcntrl(static_cast<wint_t>(c)) != 0 ? -1 : wcwidth(c);
    if (width < 0) {
      console.screen.Put(Cell::Of("?"));
    } else if (width == 0) {
      // A character of no width, such as a combining accent, belongs to the one before it.
      console.screen.Combine(bytes);
    } else {
      console.screen.Put(Cell::Of(bytes), width > 1 ? 2 : 1);
    }
  }
}

void Put(Field number) {
  // An int64_t needs at most 20 characters, sign included, so the conversion cannot fail. Value -5
  // in width 4 has length 2 and gets two blanks.
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number.value);
  static_cast<void>(ec);
  const auto length = static_cast<int>(end - digits);
  for (int pad = number.width - length; pad > 0; --pad) Put(' ');
  Put(std::string_view(digits, static_cast<size_t>(length)));
}

void PutLineEnd() {
  Put("\r\n");
}

void EndStatement(const void* caller) {
  const int failure = TheConsole().out.Flush();
  // The first failure wins: an earlier code in InOutRes is kept. A full disk (ENOSPC) becomes 101.
  if (failure != 0 && InOutRes == 0) InOutRes = DosErrorFor(failure, Direction::kWriting);
  // Comes before the output check, so a pending break ends the program even when the write failed.
  BreakCheck();
  IoCheckAt(caller);
}

}  // namespace console_detail
