/*
 * Checks the decoder by feeding it raw terminal bytes and comparing the keys that come out. A
 * table covers whole inputs through Decode, which ends the input before draining the queue. A
 * separate test feeds a sequence piecemeal to see the state between bytes.
 */
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::pair<int, int>> Decode(std::string_view bytes) {
  KeyDecoder decoder;
  for (const char b : bytes) decoder.Feed(static_cast<uint8_t>(b));
  // Without this a trailing Esc would stay pending and never show up as a key.
  decoder.EndOfInput();
  std::vector<std::pair<int, int>> keys;
  while (decoder.HasKey()) {
    const PcKey key = decoder.TakeKey();
    // Through unsigned char, so that 0x84 compares as 132 even where char is signed.
    keys.emplace_back(static_cast<unsigned char>(key.character), key.scan_code);
  }
  return keys;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::pair<int, int>> keys;  // character, scan code (when the character is 0)
};

// Each case starts with a new decoder, so no state carries over. The unknown sequence is followed
// by q to show that decoding recovers after the drop.
TEST(KeyDecoder, TurnsTerminalBytesIntoPcKeys) {
  const Case cases[] = {
      {"plain letter", "a", {{'a', 0}}},
      {"lone Esc", "\x1b", {{27, 0}}},
      {"Esc then a letter", "\x1bx", {{27, 0}, {'x', 0}}},
      {"two Esc", "\x1b\x1b", {{27, 0}, {27, 0}}},
      {"up", "\x1b[A", {{0, 72}}},
      {"down", "\x1b[B", {{0, 80}}},
      {"right", "\x1b[C", {{0, 77}}},
      {"left", "\x1b[D", {{0, 75}}},
      {"home and end", "\x1b[H\x1b[F", {{0, 71}, {0, 79}}},
      {"application cursor keys", "\x1bOA\x1bOD", {{0, 72}, {0, 75}}},
      {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {{0, 82}, {0, 83}, {0, 73}, {0, 81}}},
      {"home and end as numbers", "\x1b[1~\x1b[4~", {{0, 71}, {0, 79}}},
      {"F1 to F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {{0, 59}, {0, 60}, {0, 61}, {0, 62}}},
      {"F5 and F10", "\x1b[15~\x1b[21~", {{0, 63}, {0, 68}}},
      {"modified arrow", "\x1b[1;5A", {{0, 72}}},
      {"unknown sequence dropped", "\x1b[99~q", {{'q', 0}}},
      {"umlaut in UTF-8", "\xC3\xA4", {{0x84, 0}}},
      {"Enter and Ctrl-D", "\r\x04", {{13, 0}, {4, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.keys) << c.name;
  }
}

TEST(KeyDecoder, LoneEscWaitsForWhatMayFollow) {
  KeyDecoder decoder;
  decoder.Feed(27);
  // Esc alone yields no key yet; the two bytes that follow turn it into Up, with no Esc key left
  // behind.
  EXPECT_FALSE(decoder.HasKey());
  EXPECT_TRUE(decoder.AwaitingMore());
  decoder.Feed('[');
  decoder.Feed('A');
  ASSERT_TRUE(decoder.HasKey());
  EXPECT_EQ(decoder.TakeKey().scan_code, 72);
  EXPECT_FALSE(decoder.AwaitingMore());
}

}  // namespace
