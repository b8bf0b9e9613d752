// Marks the stretches in which the main thread may wait in the kernel for as long as something
// outside the program decides: a file operation on a mount whose server stopped answering, the
// answer of the source's helper process, a pause, a key. A break (Ctrl-C) that arrives meanwhile
// ends the program at once, from the signal thread; outside these stretches it is acted on at the
// next output or key read, by the main thread itself.
#pragma once

class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
  BlockingCall(BlockingCall&&) = delete;
  BlockingCall& operator=(BlockingCall&&) = delete;
};
