/*
 * Each thread shares a flag with its list entry and raises it after fn returns, so Go can join
 * ended threads without waiting on running ones.
 */
#include "pluginhost/task_group.h"

#include <utility>

#include "base/thread.h"

namespace pluginhost {

base::Error TaskGroup::Go(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu_);
  // Runs before the start, so ended threads are released even if starting fails.
  ReapLocked();
  auto [thread, err] = base::StartThread([fn = std::move(fn), finished] {
    fn();
    finished->store(true, std::memory_order_release);
  });
  if (err) return err;
  tasks_.push_back(Task{std::move(thread), finished});
  return base::Error();
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    // Joined with mu_ released: a task still running may call Go, which locks it.
    for (auto& t : batch) t.thread.join();
  }
}

}  // namespace pluginhost
