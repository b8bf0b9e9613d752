#include "platform/renderers.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

void Output::Append(std::string_view bytes) {
  pending_.append(bytes);
}

int Output::Flush() {
  size_t done = 0;
  int failure = 0;
  while (done < pending_.size()) {
    const ssize_t put = write(fd_, pending_.data() + done, pending_.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;  // a break is acted on once the statement is out
    } else {
      failure = put < 0 ? errno : EIO;
      break;
    }
  }
  pending_.clear();
  return failure;
}

void TerminalRenderer::Put(const Screen& /*screen*/, const Cell& cell) {
  out_.Append(cell.view());
}

void TerminalRenderer::Combine(const Screen& /*screen*/, std::string_view bytes) {
  out_.Append(bytes);
}

void TerminalRenderer::CarriageReturn(const Screen& /*screen*/) {
  out_.Append("\r");
}

void TerminalRenderer::LineFeed(const Screen& screen) {
  // The terminal may turn a line feed into carriage return and line feed; go back to the column.
  out_.Append("\n");
  if (screen.x() > 1) {
    out_.Append("\r");
    MoveBy('C', screen.x() - 1);
  }
}

void TerminalRenderer::Moved(const Screen& screen, int from_x, int from_y) {
  if (screen.y() < from_y) MoveBy('A', from_y - screen.y());
  if (screen.y() > from_y) MoveBy('B', screen.y() - from_y);
  if (screen.x() == from_x) return;
  if (screen.x() == 1) {
    out_.Append("\r");
  } else if (screen.x() > from_x) {
    MoveBy('C', screen.x() - from_x);
  } else {
    MoveBy('D', from_x - screen.x());
  }
}

// Relative moves keep working when the terminal did not tell where the cursor started.
void TerminalRenderer::MoveBy(char direction, int count) {
  char sequence[16] = "\x1b[";
  auto [end, ec] = std::to_chars(sequence + 2, sequence + sizeof sequence - 1, count);
  static_cast<void>(ec);
  *end++ = direction;
  out_.Append({sequence, static_cast<size_t>(end - sequence)});
}

void PipeRenderer::WriteRow(const Screen& screen) {
  out_.Append(screen.RowText(screen.y()));
  out_.Append("\n");
}

void PipeRenderer::BeforePut(const Screen& screen) {
  if (screen.x() == 1 && !screen.RowBlank(screen.y())) WriteRow(screen);
}

void PipeRenderer::BeforeLineFeed(const Screen& screen) {
  WriteRow(screen);
}

void PipeRenderer::Finish(const Screen& screen) {
  if (!screen.RowBlank(screen.y())) WriteRow(screen);
}
