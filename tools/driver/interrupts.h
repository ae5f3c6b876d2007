#pragma once
// Interrupts: what the program does on SIGINT or SIGTERM. Parts of a run register what to
// do for as long as they live (InterruptScope):
//   first signal   each scope's `wind_down` runs: start nothing new, let what runs finish;
//                  the run then ends through its own paths, saving its state;
//   second signal  each scope's `stop` runs: ask what runs to stop (the provider abandons
//                  its reads and finishes the changes it has sent); the run still saves;
//   third signal   each scope's `abort` runs (kill the plugin, remove temporary files) and
//                  the program exits with status 130 at once.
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
  InterruptScope(std::function<void()> wind_down, std::function<void()> stop,
                 std::function<void()> abort);
  // Nothing to do on the second signal.
  InterruptScope(std::function<void()> wind_down, std::function<void()> abort)
      : InterruptScope(std::move(wind_down), nullptr, std::move(abort)) {}
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<void()> wind_down_, stop_, abort_;
  friend void DeliverInterrupt(int level);
};

// Runs every live scope's callback for an interrupt's level: 1 wind_down, 2 stop, 3 abort.
void DeliverInterrupt(int level);

// True once an interrupt has been delivered: work that starts later (a scope made after the
// signal, the next step of a sequence) checks it.
bool InterruptRequested();
// The highest level delivered so far (0: none).
int InterruptLevel();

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
