#pragma once
// TerminalInput: answers the provider's questions (a missing account key) from a terminal,
// without echo, the question printed with the output. Every answer is added to the output's
// secrets. Only for a descriptor that is a terminal (StdinIsTerminal for standard input).

#include <memory>

#include "core/resource_provider.h"
#include "tools/driver/output.h"

namespace driver {

bool StdinIsTerminal();

class TerminalInput final : public core::UIInput {
 public:
  TerminalInput(Output& out, int fd) : out_(out), fd_(fd) {}
  base::Result<std::string> Input(const core::InputOpts& opts) override;

 private:
  Output& out_;
  int fd_;
};

}  // namespace driver
