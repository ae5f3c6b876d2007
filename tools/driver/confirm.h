#pragma once
// Confirm: asks the person at the terminal before a command changes the account.
//
// The question goes to the result output, followed by the hint "Only 'yes' is accepted: ";
// one line is read from standard input (or `in`), and only "yes" (blanks around it aside)
// agrees. Any other answer, the end of input or an interrupt declines, and "Cancelled:
// nothing was changed." is printed. When the input is not a terminal nothing is asked: the
// answer is no, with an error saying that --auto-approve goes ahead without asking.
//
// Blocks the calling thread until the answer; an interrupt ends the wait within a fraction
// of a second.

#include <string_view>

#include "tools/driver/output.h"

namespace driver {

bool Confirm(Output& out, std::string_view question);
bool Confirm(Output& out, std::string_view question, int in);

}  // namespace driver
