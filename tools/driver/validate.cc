/*
 * Checks a configuration in two stages: first the dependency graph between blocks, then the
 * provider's own validation of its settings and of each block. Values that cannot be known yet are
 * passed as unknown. The command wrapper runs this against a freshly started plugin and turns the
 * error count into an exit status.
 */
#include "tools/driver/validate.h"

#include "core/instance.h"
#include "core/resource_config.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/references.h"

namespace driver {
namespace {

constexpr char kAccountKey[] = "account_key";

int Fail(Output& out, const std::string& why) {
  out.PrintError(why);
  return 1;
}

}  // namespace

int ValidateConfig(core::ResourceProvider& provider, const Config& config, Output& out) {
  int errors = 0;
  auto report = [&](const std::string& where, const core::ValidateResult& r) {
    for (const std::string& w : r.warnings) out.PrintWarning(Located(where, w));
    for (const base::Error& e : r.errors) out.PrintError(Located(where, e.Text()));
    errors += static_cast<int>(r.errors.size());
  };

  auto [graph, gerr] = BlockDependencies(config.blocks);
  // A bad graph ends validation with a count of 1, before the provider is asked anything.
  if (!gerr) gerr = TopologicalOrder(graph).err;
  if (gerr) return Fail(out, gerr.Text());

  auto settings = std::make_shared<core::ResourceConfig>();
  settings->Raw = config.provider;
  settings->Config = config.provider;
  // The key is marked in all three places, so the provider sees a value that is pending and not
  // one that is missing.
  if (!config.provider.count(kAccountKey)) {
    settings->Raw[kAccountKey] = core::Value(std::string(core::UnknownValue));
    settings->Config[kAccountKey] = core::Value(std::string(core::UnknownValue));
    settings->ComputedKeys.push_back(kAccountKey);
  }
  report("provider", provider.Validate(settings));

  const RefLookup unknown = [](const Reference&) -> base::Result<RefValue> { return {{"", true}, {}}; };
  for (const Block& b : config.blocks) {
    auto [resolved, rerr] = Resolve(b.attributes, unknown);
    // The provider is not asked about a block that fails to resolve, so its error is counted here,
    // and the remaining blocks are still checked. One provider error plus one such block returns
    // 2.
    if (rerr) {
      out.PrintError(Located(b.Address(), rerr.Text()));
      ++errors;
      continue;
    }
    auto c = std::make_shared<core::ResourceConfig>();
    c->Raw = b.attributes;
    // Raw keeps the attributes as written, references included, while Config holds the resolved
    // form.
    c->Config = std::move(resolved.config);
    c->ComputedKeys = std::move(resolved.computed_keys);
    report(b.Address(), b.mode == Mode::kData ? provider.ValidateDataSource(b.type, c)
                                              : provider.ValidateResource(b.type, c));
  }
  return errors;
}

int RunValidateCommand(const CommandOptions& opts, Output& out) {
  auto [config, cerr] = LoadConfig(opts.config_path);
  if (cerr) return Fail(out, cerr.Text());
  PluginOptions popts;
  popts.path = opts.plugin_path.empty() ? DefaultPluginPath() : opts.plugin_path;
  popts.env = opts.plugin_env;
  popts.log = opts.plugin_log;
  auto [session, serr] = PluginSession::Start(popts);
  if (serr) return Fail(out, serr.Text());
  const int errors = ValidateConfig(session->provider(), config, out);
  // The plugin is stopped before the result is examined, so both outcomes shut it down.
  session->Stop();
  if (errors > 0) return Fail(out, "the configuration is not valid");
  out.Print("The configuration is valid.\n");
  return 0;
}

}  // namespace driver
