#pragma once
// CaptureWriter: a Writer that keeps everything written to it, for hosts that want to look
// at a plugin's output (tests, the host driver's verbose mode). WaitFor blocks until the text
// written so far contains a given piece, so callers can wait for a log line instead of
// sleeping. Thread-safe.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/io.h"

namespace pluginhost {

class CaptureWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view data) override;

  std::string Text() const;
  // True once Text() contains `piece` `times` times or more, false if the timeout passes first.
  bool WaitFor(std::string_view piece, base::Duration timeout, int times = 1) const;
  // How often `piece` occurs in Text().
  int Count(std::string_view piece) const;

 private:
  int CountLocked(std::string_view piece) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

}  // namespace pluginhost
