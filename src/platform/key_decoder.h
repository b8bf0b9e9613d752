// Turns the bytes a terminal sends into PC keys: a character, or for cursor, editing and function
// keys character 0 with the key's scan code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct PcKey {
  char character;     // 0 for a key without a character code
  uint8_t scan_code;  // meaningful when character is 0
};

namespace scan {
inline constexpr uint8_t kF1 = 59;
inline constexpr uint8_t kHome = 71;
inline constexpr uint8_t kUp = 72;
inline constexpr uint8_t kPageUp = 73;
inline constexpr uint8_t kLeft = 75;
inline constexpr uint8_t kRight = 77;
inline constexpr uint8_t kEnd = 79;
inline constexpr uint8_t kDown = 80;
inline constexpr uint8_t kPageDown = 81;
inline constexpr uint8_t kInsert = 82;
inline constexpr uint8_t kDelete = 83;
}  // namespace scan

inline constexpr char kEscape = 27;

class KeyDecoder {
 public:
  void Feed(uint8_t byte);
  // A lone Esc may still be the start of a sequence; when no more bytes follow soon, it is the
  // Esc key, and the caller says so.
  [[nodiscard]] bool AwaitingMore() const { return state_ != State::kGround; }
  void EndOfInput();

  [[nodiscard]] bool HasKey() const { return count_ > 0; }
  PcKey TakeKey();
  void Clear();

 private:
  enum class State { kGround, kAfterEscape, kCsi, kSs3, kUtf8 };
  void Emit(PcKey key);
  void EmitScan(uint8_t scan_code) { Emit({0, scan_code}); }
  void FinishCsi(uint8_t final_byte);
  void FinishSs3(uint8_t final_byte);
  void StartUtf8(uint8_t lead);

  State state_ = State::kGround;
  int parameter_ = 0;  // first numeric parameter of a control sequence
  int parameters_seen_ = 0;
  char32_t code_point_ = 0;
  int utf8_left_ = 0;

  static constexpr std::size_t kQueueSize = 64;
  std::array<PcKey, kQueueSize> queue_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};
