#pragma once
// Logger: writes each message as one line, prefixed with the local date and time
// ("2026/12/20 07:49:07 message\n"), adding the line feed when the message lacks one. Each line
// is one Write on the output writer, so lines from different threads never mix.
//
// Two ways to log:
//  - Print writes the line on the caller's thread and returns when the writer has taken it;
//    it blocks for as long as the output does.
//  - TryPrint never blocks: the line goes into a bounded buffer that the logger's own writer
//    thread drains. When the buffer is full the line is dropped and counted, and the next line
//    logged afterwards (by either path) is preceded by "[WARN] log: N lines dropped". Threads
//    that must never wait for the output (a connection's receive, send and keep-alive threads)
//    log only this way.
// From one thread, lines keep their order across both paths: Print first waits until the lines
// queued before it have been written.
//
// The Logger owns its writer thread (started by a TryPrint when none runs, ending after a short
// idle time) and ends it on destruction after draining the buffer; when the output stays blocked past a bounded wait the thread is
// left to finish on its own, holding only state it shares with nobody else.
//
// A Logger may be used from any thread; SetOutput may be called at any time. Queued lines go to
// the output that is current when they are written.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/io.h"

namespace base {

class Logger {
 public:
  // Bounds of the TryPrint buffer: a line is dropped when either is reached. A single line
  // larger than kMaxQueuedBytes is still taken when nothing else is queued.
  static constexpr size_t kMaxQueuedLines = 4096;
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
  static constexpr Duration kDefaultFlushWait = std::chrono::seconds(5);

  explicit Logger(std::shared_ptr<Writer> out);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  void Print(std::string_view msg);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Queues the line without waiting; false when it was dropped.
  bool TryPrint(std::string_view msg);

  template <class... Args>
  bool TryPrintf(fmt::format_string<Args...> format, Args&&... args) {
    return TryPrint(fmt::format(format, std::forward<Args>(args)...));
  }

  // Waits at most `wait` until every line queued before the call has been written; true when
  // they all were.
  bool Flush(Duration wait = kDefaultFlushWait);

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;

 private:
  struct State;
  void StartWriterLocked();

  // The writer thread is detached when it starts: it holds the state itself, ends on its own
  // once idle or stopped, and the destructor waits (bounded) for it to finish. The process
  // logger is never destroyed, so a joined design would leave its last idle writer unjoined.
  std::shared_ptr<State> state_;
};

// Emits one kind of warning at most once per interval, through Logger::TryPrint. The lines
// suppressed in between are counted and the next emitted line says how many, e.g.
// "[WARN] skein: refused a stream (12 more since the last report)". Never blocks; may be used
// from any thread. The Logger must outlive it.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(Logger& log,
                          std::chrono::nanoseconds interval = std::chrono::seconds(1));
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  void Print(std::string_view line);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Logger& log_;
  const int64_t interval_ns_;
  std::atomic<int64_t> last_ns_;  // steady-clock time of the last emitted line
  std::atomic<uint64_t> suppressed_{0};
};

// The process logger; initially writes to the real standard error (descriptor 2), not to the
// switchable Stderr().
Logger& Log();

// The date and time prefix for a point on the wall clock, "YYYY/MM/DD HH:MM:SS " in local
// time.
std::string LogTimePrefix(std::chrono::system_clock::time_point t);

}  // namespace base
