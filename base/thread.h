#pragma once
// Starting a thread as an operation that may fail. std::thread reports a failed start (no
// memory for the stack, a process or thread limit reached) by throwing; StartThread turns that
// into an Error, so a component can refuse one piece of work instead of ending the process.

#include <functional>
#include <thread>

#include "base/error.h"

namespace base {

// Starts fn on a new thread. On failure the thread is not joinable and err says why, e.g.
// "cannot start a thread: Resource temporarily unavailable"; fn has not run and never will.
// The caller owns the returned thread and must join or detach it.
Result<std::thread> StartThread(std::function<void()> fn);

}  // namespace base
