/*
 * Starts a std::thread and turns the exceptions a failed start can throw into an Error beside an
 * empty thread that is not joinable.
 */
#include "base/thread.h"

#include <new>
#include <system_error>
#include <utility>

namespace base {

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return {std::thread(std::move(fn)), Error()};
  } catch (const std::system_error& e) {
    return {std::thread(), Errorf("cannot start a thread: {}", e.code().message())};
  } catch (const std::bad_alloc&) {
    return {std::thread(), Error::New("cannot start a thread: out of memory")};
  }
}

}  // namespace base
