/*
 * Prints a question, reads one line from the descriptor with echo off when it is a terminal, and
 * hands back the line or the default. The terminal settings are restored before anything else is
 * printed or returned.
 */
#include "tools/driver/terminal_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"

namespace driver {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

base::Result<std::string> TerminalInput::Input(const core::InputOpts& opts) {
  std::string prompt = opts.Query.empty() ? opts.Id : opts.Query;
  if (!opts.Description.empty()) prompt = fmt::format("{}\n  {}", prompt, opts.Description);
  out_.Print(prompt + "\n  Enter a value: ");
  // The answer is a secret: it is not echoed.
  termios saved{};
  const bool tty = ::tcgetattr(fd_, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd_, TCSANOW, &quiet);  // an answer typed ahead stays
  }
  std::string line;
  base::Error err;
  for (char c;;) {
    // Reading single bytes leaves anything after the newline for the next question.
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("reading the answer: {}", base::ErrnoText(errno));
      break;
    }
    // End of input is tested first because c is not set then; text typed before it still counts as
    // the answer.
    if (n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  if (tty) ::tcsetattr(fd_, TCSANOW, &saved);
  out_.Print("\n");
  if (err) return {"", err};
  if (line.empty()) line = opts.Default;
  if (!line.empty()) out_.AddSecret(line);
  return {line, {}};
}

}  // namespace driver
