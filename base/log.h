#pragma once
// Logger: writes each message as one line, prefixed with the local date and time
// ("2026/12/20 07:49:07 message\n"), adding the line feed when the message lacks one. Each line
// is one Write on the output writer, so lines from different threads never mix.
//
// A Logger may be used from any thread; SetOutput may be called at any time.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"

namespace base {

class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> out);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view msg);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
};

// The process logger; initially writes to the real standard error (descriptor 2), not to the
// switchable Stderr().
Logger& Log();

// The date and time prefix for a point on the wall clock, "YYYY/MM/DD HH:MM:SS " in local
// time.
std::string LogTimePrefix(std::chrono::system_clock::time_point t);

}  // namespace base
