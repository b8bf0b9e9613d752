/*
 * Decodes terminal input one byte at a time with a state machine and queues the resulting keys in
 * a ring buffer. Feed starts in the ground state, where ASCII bytes become keys at once, while Esc
 * or a UTF-8 lead byte moves it to a state that collects the rest. A finished sequence is looked
 * up by its letter or number and queued as a scan code. Because a lone Esc looks like the start of
 * a sequence, the caller must call EndOfInput once nothing more follows.
 */
#include "platform/key_decoder.h"

#include "platform/cp437.h"

namespace {

// Keys sent as ESC [ letter or ESC O letter.
uint8_t ScanForLetter(uint8_t letter) {
  switch (letter) {
    case 'A':
      return scan::kUp;
    case 'B':
      return scan::kDown;
    case 'C':
      return scan::kRight;
    case 'D':
      return scan::kLeft;
    case 'H':
      return scan::kHome;
    case 'F':
      return scan::kEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // P to S are F1 to F4: 'S' gives 59 + 3 = 62.
      return static_cast<uint8_t>(scan::kF1 + (letter - 'P'));
    default:
      return 0;
  }
}

// Keys sent as ESC [ number ~.
uint8_t ScanForNumber(int number) {
  switch (number) {
    case 1:
    case 7:
      return scan::kHome;
    case 2:
      return scan::kInsert;
    case 3:
      return scan::kDelete;
    case 4:
    case 8:
      return scan::kEnd;
    case 5:
      return scan::kPageUp;
    case 6:
      return scan::kPageDown;
    default:
      break;
  }
  // The numbering skips 16, hence two offsets: 15 gives 59 + 4 = 63 (F5) and 17 gives 59 + 5 = 64
  // (F6).
  if (number >= 11 && number <= 15) return static_cast<uint8_t>(scan::kF1 + number - 11);  // F1-F5
  if (number >= 17 && number <= 21) return static_cast<uint8_t>(scan::kF1 + number - 12);  // F6-F10
  return 0;
}

}  // namespace

void KeyDecoder::Emit(PcKey key) {
  if (count_ == kQueueSize) return;  // a full buffer drops keys, as a PC keyboard buffer does
  // The free slot wraps round the end: with first_ 60 and count_ 10 it is slot 6.
  queue_[(first_ + count_) % kQueueSize] = key;
  ++count_;
}

// Call only when HasKey is true; count_ is unsigned and must not go below zero.
PcKey KeyDecoder::TakeKey() {
  const PcKey key = queue_[first_];
  first_ = (first_ + 1) % kQueueSize;
  --count_;
  return key;
}

void KeyDecoder::Clear() {
  count_ = 0;
  state_ = State::kGround;
}

void KeyDecoder::EndOfInput() {
  // Only a lone Esc becomes a key here; an unfinished sequence or character is dropped.
  if (state_ == State::kAfterEscape) Emit({kEscape, 0});
  state_ = State::kGround;
}

void KeyDecoder::StartUtf8(uint8_t lead) {
  // Bytes below 0xC2 are stray continuation bytes or overlong leads; from 0xF5 on they would
  // exceed Unicode's range.
  if (lead >= 0xC2 && lead < 0xF5) {
    utf8_left_ = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // Keeps the lead's payload bits: 5, 4 or 3 of them for 1, 2 or 3 bytes to come.
    code_point_ = lead & (0x3FU >> static_cast<unsigned>(utf8_left_));
    state_ = State::kUtf8;
  }
  // Anything else is not a character this keyboard can type; it is dropped.
}

void KeyDecoder::Feed(uint8_t byte) {
  switch (state_) {
    case State::kGround:
      if (byte == static_cast<uint8_t>(kEscape)) {
        state_ = State::kAfterEscape;
      } else if (byte < 0x80) {
        Emit({static_cast<char>(byte), 0});
      } else {
        StartUtf8(byte);
      }
      return;
    case State::kAfterEscape:
      if (byte == '[') {
        state_ = State::kCsi;
        parameter_ = 0;
        parameters_seen_ = 0;
        return;
      }
      if (byte == 'O') {
        state_ = State::kSs3;
        return;
      }
      // Esc followed by something else: the Esc key, then whatever came.
      Emit({kEscape, 0});
      state_ = State::kGround;
      // Decodes the byte afresh from the ground state, so a second Esc can start a sequence of its
      // own.
      Feed(byte);
      return;
    case State::kCsi:
      if (byte >= '0' && byte <= '9') {
        // Only the first parameter counts: in ESC [ 1 ; 5 A the 5, a modifier, is ignored and the
        // key is plain Up.
        if (parameters_seen_ == 0) parameter_ = parameter_ * 10 + (byte - '0');
        // The cap keeps a long run of digits from overflowing; no known key number comes near it.
        if (parameter_ > 1000) parameter_ = 1000;
      } else if (byte == ';') {
        ++parameters_seen_;
      } else if (byte >= 0x40 && byte <= 0x7E) {
        FinishCsi(byte);
      } else if (byte < 0x20 || byte > 0x7E) {
        state_ = State::kGround;  // not a sequence after all
      }
      return;
    case State::kSs3:
      FinishSs3(byte);
      return;
    case State::kUtf8:
      // A byte that does not continue the character abandons it and is decoded as new input.
      if ((byte & 0xC0U) != 0x80U) {
        state_ = State::kGround;
        Feed(byte);
        return;
      }
      // For C3 A4: 3 shifted left by 6, plus 0x24, makes U+00E4.
      code_point_ = (code_point_ << 6U) | (byte & 0x3FU);
      if (--utf8_left_ == 0) {
        state_ = State::kGround;
        const char character = cp437::FromUnicode(code_point_);
        // A '?' here means no equivalent; a typed one is ASCII and never takes this path.
        if (character != '?') Emit({character, 0});
      }
      return;
  }
}

void KeyDecoder::FinishCsi(uint8_t final_byte) {
  state_ = State::kGround;
  const uint8_t scan_code =
      final_byte == '~' ? ScanForNumber(parameter_) : ScanForLetter(final_byte);
  if (scan_code != 0) EmitScan(scan_code);  // sequences for other keys are dropped whole
}

void KeyDecoder::FinishSs3(uint8_t final_byte) {
  state_ = State::kGround;
  const uint8_t scan_code = ScanForLetter(final_byte);
  if (scan_code != 0) EmitScan(scan_code);
}
