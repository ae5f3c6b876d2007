#include "base/log.h"

#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/thread.h"

namespace base {
namespace {

// How long the destructor waits for the writer thread to drain the buffer.
constexpr Duration kStopWait = std::chrono::seconds(2);
// How long the writer thread waits for a line before it ends; the next TryPrint starts another,
// so a logger that is rarely used holds no thread.
constexpr Duration kWriterIdle = std::chrono::milliseconds(250);

struct QueuedLine {
  std::chrono::system_clock::time_point time;
  std::string msg;
};

std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  std::string line = LogTimePrefix(t);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

QueuedLine DroppedNotice(uint64_t n) {
  return {std::chrono::system_clock::now(), fmt::format("[WARN] log: {} lines dropped", n)};
}

}  // namespace

struct Logger::State {
  mutable std::mutex out_mu;
  std::shared_ptr<Writer> out;  // guarded by out_mu

  std::mutex mu;
  std::condition_variable wake;     // the writer thread waits here for lines or stop
  std::condition_variable written;  // Print, Flush and the destructor wait here for progress
  std::deque<QueuedLine> lines;
  size_t bytes = 0;         // sum of the queued messages' sizes
  uint64_t queued = 0;      // lines ever queued, including dropped-line notices
  uint64_t done = 0;        // lines of those written (or given to a failed output)
  uint64_t dropped = 0;     // lines dropped since the last notice
  bool writer_running = false;
  bool writer_finished = false;
  bool stop = false;

  std::shared_ptr<Writer> Output() const {
    std::lock_guard<std::mutex> lock(out_mu);
    return out;
  }

  void Write(const QueuedLine& l) const {
    std::shared_ptr<Writer> w = Output();
    if (w) w->Write(FormatLine(l.time, l.msg));  // a failed log write has nowhere better to go
  }

  void Push(QueuedLine l) {
    bytes += l.msg.size();
    lines.push_back(std::move(l));
    ++queued;
  }

  // Queues the notice for lines dropped so far, ahead of whatever comes next.
  void PushDroppedNotice() {
    if (dropped == 0) return;
    Push(DroppedNotice(dropped));
    dropped = 0;
  }

  // Writes the queued lines on the calling thread; used when there is no writer thread.
  void DrainHere(std::unique_lock<std::mutex>& lock) {
    while (!lines.empty()) {
      QueuedLine l = std::move(lines.front());
      lines.pop_front();
      bytes -= l.msg.size();
      lock.unlock();
      Write(l);
      lock.lock();
      ++done;
    }
    written.notify_all();
  }

  void RunWriter() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (!wake.wait_for(lock, kWriterIdle, [&] { return stop || !lines.empty(); })) {
        writer_running = false;
        break;
      }
      if (lines.empty()) break;
      std::deque<QueuedLine> batch;
      batch.swap(lines);
      bytes = 0;
      lock.unlock();
      for (const QueuedLine& l : batch) Write(l);
      lock.lock();
      done += batch.size();
      written.notify_all();
    }
    writer_finished = true;
    written.notify_all();
  }
};

Logger::Logger(std::shared_ptr<Writer> out) : state_(std::make_shared<State>()) {
  state_->out = std::move(out);
}

Logger::~Logger() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stop = true;
  if (!state_->writer_running) {
    state_->DrainHere(lock);
    return;
  }
  state_->wake.notify_all();
  // A writer stuck in a blocked output keeps the shared state alive by itself and ends when
  // the output gives way.
  state_->written.wait_for(lock, kStopWait, [&] { return state_->writer_finished; });
}

void Logger::StartWriterLocked() {
  if (state_->writer_running || state_->stop) return;
  auto [thread, err] = StartThread([state = state_] { state->RunWriter(); });
  if (err) return;  // the lines wait in the buffer; the next call tries again
  thread.detach();
  state_->writer_running = true;
  state_->writer_finished = false;
}

void Logger::Print(std::string_view msg) {
  QueuedLine line{std::chrono::system_clock::now(), std::string(msg)};
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->PushDroppedNotice();
    state_->wake.notify_one();
    if (state_->done != state_->queued) {
      if (state_->writer_running) {
        uint64_t target = state_->queued;
        state_->written.wait_for(lock, kDefaultFlushWait,
                                 [&] { return state_->done >= target || state_->writer_finished; });
      } else {
        state_->DrainHere(lock);
      }
    }
  }
  state_->Write(line);
}

bool Logger::TryPrint(std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(state_->mu);
  State& s = *state_;
  bool room = s.lines.empty() ||
              (s.lines.size() < kMaxQueuedLines && s.bytes + msg.size() <= kMaxQueuedBytes);
  if (!room || s.stop) {
    ++s.dropped;
    return false;
  }
  s.PushDroppedNotice();
  s.Push({now, std::string(msg)});
  StartWriterLocked();
  s.wake.notify_one();
  return true;
}

bool Logger::Flush(Duration wait) {
  std::unique_lock<std::mutex> lock(state_->mu);
  State& s = *state_;
  uint64_t target = s.queued;
  if (s.done >= target) return true;
  StartWriterLocked();
  if (!s.writer_running) {
    s.DrainHere(lock);
    return true;
  }
  return s.written.wait_for(lock, wait, [&] { return s.done >= target; });
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::shared_ptr<Writer> old;
  std::lock_guard<std::mutex> lock(state_->out_mu);
  old = std::exchange(state_->out, std::move(out));
}

std::shared_ptr<Writer> Logger::Output() const { return state_->Output(); }

RateLimitedLog::RateLimitedLog(Logger& log, std::chrono::nanoseconds interval)
    : log_(log), interval_ns_(interval.count()), last_ns_(INT64_MIN) {}

void RateLimitedLog::Print(std::string_view line) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    Clock::now().time_since_epoch())
                    .count();
  int64_t last = last_ns_.load(std::memory_order_relaxed);
  bool due = last == INT64_MIN || now - last >= interval_ns_;
  if (!due || !last_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t n = suppressed_.exchange(0, std::memory_order_relaxed);
  bool ok = n == 0 ? log_.TryPrint(line)
                   : log_.TryPrint(fmt::format("{} ({} more since the last report)", line, n));
  // A line the logger dropped is counted there; the ones it stood for are reported next time.
  if (!ok && n > 0) suppressed_.fetch_add(n, std::memory_order_relaxed);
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
