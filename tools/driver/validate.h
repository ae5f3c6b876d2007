#pragma once
// Validation of a configuration by the provider, without configuring it: the provider's
// settings and every block, each reference standing as a value not known yet, so no account
// key and no request to the service are needed. The references' targets and cycles are
// checked first.
//
// Each warning and error is printed with the block it belongs to.

#include "core/resource_provider.h"
#include "tools/driver/commands.h"
#include "tools/driver/config.h"
#include "tools/driver/output.h"

namespace driver {

// The number of errors printed. An account key absent from the settings stands as a value
// not known yet (the environment or a question supplies it at run time).
int ValidateConfig(core::ResourceProvider& provider, const Config& config, Output& out);

// le-host validate: loads the configuration, starts the plugin and validates. The exit
// status: 0 when valid ("The configuration is valid."), 1 otherwise.
int RunValidateCommand(const CommandOptions& opts, Output& out);

}  // namespace driver
