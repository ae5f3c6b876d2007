/*
 * Collects written text in one string under a mutex; each write wakes the callers in WaitFor,
 * which count the piece again over the whole text.
 */
#include "pluginhost/capture_writer.h"

namespace pluginhost {

base::Error CaptureWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(data);
  cv_.notify_all();
  return base::Error();
}

std::string CaptureWriter::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

int CaptureWriter::CountLocked(std::string_view piece) const {
  // An empty piece would match without moving `at` forward, and the loop would never end.
  if (piece.empty()) return 0;
  int n = 0;
  // Matches do not overlap: "aa" counts twice in "aaaa".
  for (size_t at = text_.find(piece); at != std::string::npos;
       at = text_.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

int CaptureWriter::Count(std::string_view piece) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(piece);
}

bool CaptureWriter::WaitFor(std::string_view piece, base::Duration timeout, int times) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(piece) >= times; });
}

}  // namespace pluginhost
