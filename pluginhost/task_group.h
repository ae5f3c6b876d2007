#pragma once
// TaskGroup: the owner of a set of threads started for one purpose (the calls of one
// connection, the waits of one broker). Go starts a thread; Wait joins every thread started
// so far, including those started by the tasks themselves while Wait runs. Threads that have
// finished are joined as new ones start, so a long-lived group does not pile them up.
//
// Go fails (as a value, fn not run) when no thread can be started. Go and Wait may be called
// from any thread except that Wait must not run on one of the group's own tasks. The
// destructor waits.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace pluginhost {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  base::Error Go(std::function<void()> fn);
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins the finished tasks; called with mu_ held (they are about to leave, so it is quick).
  void ReapLocked();

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace pluginhost
