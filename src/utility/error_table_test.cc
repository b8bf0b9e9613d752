/*
 * Checks the error table from three sides: how many of the 65,536 possible numbers have a text,
 * which bytes chosen texts consist of, and that numbers in the gaps have none.
 */
#include "utility/error_table.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTable, HoldsFiftyNumbersWithTheirTexts) {
  int found = 0;
  // An int counter, because a uint16_t would wrap to 0 after 65,535 and the loop would never end.
  for (int n = 0; n < 65536; ++n) {
    if (ErrorTextFor(static_cast<uint16_t>(n))) ++found;
  }
  EXPECT_EQ(found, 50);
}

TEST(ErrorTable, TextsAreCodePage437) {
  EXPECT_EQ(ErrorTextFor(2), "Datei nicht gefunden");
  EXPECT_EQ(ErrorTextFor(101), "Schreibfehler auf Datentr\x84ger");
  // The literal is split because a hex escape takes in every hex digit that follows: the "ff" of
  // "ffnet" would become part of \x94. The "b" after \x9A and \x81 below needs the same split.
  EXPECT_EQ(ErrorTextFor(4),
            "Zu viele Dateien ge\x94"
            "ffnet (FILES erh\x94hen!)");
  EXPECT_EQ(ErrorTextFor(150), "Schreibgesch\x81tztes Laufwerk");
  EXPECT_EQ(ErrorTextFor(202),
            "Stack-\x9A"
            "berlauf");
  EXPECT_EQ(ErrorTextFor(205),
            "Flie\xE1komma-\x9A"
            "berschreitung");
  EXPECT_EQ(ErrorTextFor(106), "Ungueltiges Zahlenformat");
  EXPECT_EQ(ErrorTextFor(213),
            "Collection-Index-Bereichs\x81"
            "berschreitung ");
}

TEST(ErrorTable, NumbersBetweenEntriesHaveNoText) {
  // 258 is 256 + 2, so a lookup cut to eight bits would wrongly find the text for 2.
  for (const int n : {0, 7, 9, 53, 59, 64, 99, 107, 163, 217, 258, 65535}) {
    EXPECT_FALSE(ErrorTextFor(static_cast<uint16_t>(n))) << n;
  }
}

}  // namespace
