#include "base/log.h"

#include <time.h>

#include <string>

namespace base {

Logger::Logger(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

void Logger::Print(std::string_view msg) {
  std::string line = LogTimePrefix(std::chrono::system_clock::now());
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::shared_ptr<Writer> out = Output();
  if (out) out->Write(line);  // a failed log write has nowhere better to go
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::shared_ptr<Writer> old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::exchange(out_, std::move(out));
}

std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

Logger& Log() {
  // Never destroyed: threads may still log while the process exits.
  static auto* logger = new Logger(NewFdWriter(2));
  return *logger;
}

std::string LogTimePrefix(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace base
