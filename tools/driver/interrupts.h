#pragma once
// Interrupts: what the program does on SIGINT or SIGTERM. Parts of a run register what to
// do for as long as they live (InterruptScope): on the first signal each scope's `stop` runs
// (ask the provider to stop; the run then ends through its own error paths, saving its
// state); on a second signal each scope's `abort` runs (kill the plugin, remove temporary
// files) and the program exits with status 130 at once.
//
// SignalWatcher installs the signal handlers and owns the thread that acts on the signals
// they report; create one in main. Scopes may be created and
// destroyed on any thread; a scope's destructor waits while its callbacks run.

#include <functional>
#include <thread>

#include "base/fd.h"

namespace driver {

class InterruptScope {
 public:
  InterruptScope(std::function<void()> stop, std::function<void()> abort);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<void()> stop_, abort_;
  friend void DeliverInterrupt(bool abort);
};

// Runs every live scope's stop (abort = false) or abort (abort = true) callback.
void DeliverInterrupt(bool abort);

// True once an interrupt has been delivered: work that starts later (a scope made after the
// signal, the next step of a sequence) checks it.
bool InterruptRequested();

class SignalWatcher {
 public:
  SignalWatcher();   // installs the handlers and starts the watcher
  ~SignalWatcher();  // restores the default handlers, ends and joins the watcher
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  base::UniqueFd signals_;  // read end of the pipe the handler writes signal numbers to
  base::UniqueFd wake_;     // eventfd that ends the watcher
  std::thread thread_;
};

}  // namespace driver
