/*
 * Puts a question to a terminal and turns the reply into a bool. The shorter Confirm passes
 * standard input to the longer one, which turns down a non-terminal before printing the question,
 * then has ReadLine collect the reply. Agreement needs both a complete line and the right trimmed
 * text.
 */
#include "tools/driver/confirm.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tools/driver/interrupts.h"

namespace driver {
namespace {

constexpr int kInterruptCheckMs = 100;

// One line from `in`; false at the end of input, on an error or on an interrupt.
bool ReadLine(int in, std::string& line) {
  for (;;) {
    if (InterruptRequested()) return false;
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, kInterruptCheckMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the newline for the next reader.
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A line cut off by the end of input does not count, even if it says yes.
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

std::string_view Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool Confirm(Output& out, std::string_view question) { return Confirm(out, question, STDIN_FILENO); }

bool Confirm(Output& out, std::string_view question, int in) {
  if (!::isatty(in)) {
    out.PrintError(
        "this command asks for confirmation, but standard input is not a terminal; run it "
        "with --auto-approve to go ahead without asking");
    return false;
  }
  out.Print(std::string(question) + "\nOnly 'yes' is accepted: ");
  std::string line;
  const bool read = ReadLine(in, line);
  if (read && Trimmed(line) == "yes") return true;
  // Without a full line the cursor may still be behind the prompt, hence the leading newline.
  out.Print(read ? "Cancelled: nothing was changed.\n" : "\nCancelled: nothing was changed.\n");
  return false;
}

}  // namespace driver
