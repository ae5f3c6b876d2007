/*
 * Defines the messages that carry provider calls between the host's stub and the plugin. The stub
 * fills an argument record, the RPC client encodes it through the matching Codec specialization,
 * and the answer is decoded into a response record. A specialization ties wire names to struct
 * members, so a new member must also be added to its Fields or it will not travel. Error and
 * Errors hold failures of the operation; a failed call is reported by the client instead and
 * leaves the response unused.
 */
#pragma once
// The argument and reply records of the provider's RPC service "Plugin", with their codecs.
// Field names are the wire contract: records travel as maps keyed by them, zero fields and
// absent references omitted. Error is always a BasicError reference, absent on success.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/instance.h"
#include "core/resource_config.h"
#include "plugin/basic_error.h"
#include "rpc/codec.h"
#include "rpc/records.h"

namespace plugin {

// Stop is sent with rpc::Empty, so it has a response record but no argument record.
struct ResourceProviderStopResponse {
  BasicErrorPtr Error;
};
// InputId names a broker stream on which the host already serves its UI input. The plugin dials
// that stream to ask questions while the Input call is still open.
struct ResourceProviderInputArgs {
  // The initializer matters for decoding: a zero id is omitted on the wire, and the member then
  // keeps this 0.
  uint32_t InputId = 0;
  core::ResourceConfigPtr Config;
};
// Config is the configuration completed with the answers; it is absent when asking failed, for
// example when the dial to InputId ended in an error.
struct ResourceProviderInputResponse {
  core::ResourceConfigPtr Config;
  BasicErrorPtr Error;
};
struct ResourceProviderValidateArgs {
  core::ResourceConfigPtr Config;
};
// Validation can find several problems at once, hence a list of errors in place of the single
// Error used elsewhere. Two empty lists mean nothing to report.
struct ResourceProviderValidateResponse {
  std::vector<std::string> Warnings;
  std::vector<BasicErrorPtr> Errors;
};
// Serves both Plugin.ValidateResource and Plugin.ValidateDataSource; only the method name tells
// whether Type is a resource or a data source. The stub initializes it by position, Config before
// Type.
struct ResourceProviderValidateResourceArgs {
  core::ResourceConfigPtr Config;
  std::string Type;
};
// Also the reply to Plugin.ValidateDataSource, so a field added here appears in both operations.
struct ResourceProviderValidateResourceResponse {
  std::vector<std::string> Warnings;
  std::vector<BasicErrorPtr> Errors;
};
// There is no matching argument record: Configure sends the ResourceConfigPtr itself as the
// argument.
struct ResourceProviderConfigureResponse {
  BasicErrorPtr Error;
};
// The stub initializes this by position, so the member order must match its {info, state, diff}.
// State is null when there is no earlier state.
struct ResourceProviderApplyArgs {
  core::InstanceInfoPtr Info;
  core::InstanceStatePtr State;
  core::InstanceDiffPtr Diff;
};
// Both fields can be set together: a failed apply may return the partial state beside its error,
// so neither field rules out the other.
struct ResourceProviderApplyResponse {
  core::InstanceStatePtr State;
  BasicErrorPtr Error;
};
// Differs from the apply arguments in its last member: planning starts from a configuration,
// applying from a finished diff.
struct ResourceProviderDiffArgs {
  core::InstanceInfoPtr Info;
  core::InstanceStatePtr State;
  core::ResourceConfigPtr Config;
};
// A failed plan leaves Diff absent and sets Error.
struct ResourceProviderDiffResponse {
  core::InstanceDiffPtr Diff;
  BasicErrorPtr Error;
};
struct ResourceProviderRefreshArgs {
  core::InstanceInfoPtr Info;
  core::InstanceStatePtr State;
};
// State absent without an Error is a regular answer, as when the refreshed object no longer
// exists.
struct ResourceProviderRefreshResponse {
  core::InstanceStatePtr State;
  BasicErrorPtr Error;
};
// Id is the identifier to import by, such as "k", and is separate from the Id inside Info, such as
// "test_thing.x".
struct ResourceProviderImportStateArgs {
  core::InstanceInfoPtr Info;
  std::string Id;
};
// State is a list despite its singular name, because one import may produce several states.
struct ResourceProviderImportStateResponse {
  std::vector<core::InstanceStatePtr> State;
  BasicErrorPtr Error;
};
// No State here: planning a data read uses only the configuration.
struct ResourceProviderReadDataDiffArgs {
  core::InstanceInfoPtr Info;
  core::ResourceConfigPtr Config;
};
struct ResourceProviderReadDataDiffResponse {
  core::InstanceDiffPtr Diff;
  BasicErrorPtr Error;
};
// Diff is the one returned by an earlier Plugin.ReadDataDiff call.
struct ResourceProviderReadDataApplyArgs {
  core::InstanceInfoPtr Info;
  core::InstanceDiffPtr Diff;
};
struct ResourceProviderReadDataApplyResponse {
  core::InstanceStatePtr State;
  BasicErrorPtr Error;
};

}  // namespace plugin

// The specializations follow the closing brace of namespace plugin because C++ does not allow a
// template of namespace rpc to be specialized inside an unrelated namespace.
template <>
struct rpc::Codec<plugin::ResourceProviderStopResponse> : rpc::Record<plugin::ResourceProviderStopResponse> {
  // Fields pairs a wire name with a member pointer, so one list serves both encoding and decoding
  // and the two cannot drift apart.
  static void Fields(rpc::Fields<plugin::ResourceProviderStopResponse>& f) {
    f("Error", &plugin::ResourceProviderStopResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderInputArgs> : rpc::Record<plugin::ResourceProviderInputArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderInputArgs>& f) {
    f("InputId", &plugin::ResourceProviderInputArgs::InputId);
    // A configuration that is present but empty still travels as a reference; only a null one is
    // left out.
    f("Config", &plugin::ResourceProviderInputArgs::Config);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderInputResponse> : rpc::Record<plugin::ResourceProviderInputResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderInputResponse>& f) {
    f("Config", &plugin::ResourceProviderInputResponse::Config);
    f("Error", &plugin::ResourceProviderInputResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderValidateArgs> : rpc::Record<plugin::ResourceProviderValidateArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderValidateArgs>& f) {
    f("Config", &plugin::ResourceProviderValidateArgs::Config);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderValidateResponse> : rpc::Record<plugin::ResourceProviderValidateResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderValidateResponse>& f) {
    f("Warnings", &plugin::ResourceProviderValidateResponse::Warnings);
    // Each element is a BasicError record of its own, so the other side gets the texts and not the
    // original error types.
    f("Errors", &plugin::ResourceProviderValidateResponse::Errors);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderValidateResourceArgs> : rpc::Record<plugin::ResourceProviderValidateResourceArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderValidateResourceArgs>& f) {
    f("Config", &plugin::ResourceProviderValidateResourceArgs::Config);
    // An empty Type would be omitted and arrive as the empty string.
    f("Type", &plugin::ResourceProviderValidateResourceArgs::Type);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderValidateResourceResponse> : rpc::Record<plugin::ResourceProviderValidateResourceResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderValidateResourceResponse>& f) {
    f("Warnings", &plugin::ResourceProviderValidateResourceResponse::Warnings);
    f("Errors", &plugin::ResourceProviderValidateResourceResponse::Errors);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderConfigureResponse> : rpc::Record<plugin::ResourceProviderConfigureResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderConfigureResponse>& f) {
    f("Error", &plugin::ResourceProviderConfigureResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderApplyArgs> : rpc::Record<plugin::ResourceProviderApplyArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderApplyArgs>& f) {
    f("Info", &plugin::ResourceProviderApplyArgs::Info);
    // A null State is simply left out and decodes to null again, which is how an apply without
    // earlier state is expressed.
    f("State", &plugin::ResourceProviderApplyArgs::State);
    f("Diff", &plugin::ResourceProviderApplyArgs::Diff);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderApplyResponse> : rpc::Record<plugin::ResourceProviderApplyResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderApplyResponse>& f) {
    f("State", &plugin::ResourceProviderApplyResponse::State);
    // Independent of the State entry above: a reply may carry either, both or neither.
    f("Error", &plugin::ResourceProviderApplyResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderDiffArgs> : rpc::Record<plugin::ResourceProviderDiffArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderDiffArgs>& f) {
    f("Info", &plugin::ResourceProviderDiffArgs::Info);
    f("State", &plugin::ResourceProviderDiffArgs::State);
    f("Config", &plugin::ResourceProviderDiffArgs::Config);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderDiffResponse> : rpc::Record<plugin::ResourceProviderDiffResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderDiffResponse>& f) {
    f("Diff", &plugin::ResourceProviderDiffResponse::Diff);
    f("Error", &plugin::ResourceProviderDiffResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderRefreshArgs> : rpc::Record<plugin::ResourceProviderRefreshArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderRefreshArgs>& f) {
    f("Info", &plugin::ResourceProviderRefreshArgs::Info);
    f("State", &plugin::ResourceProviderRefreshArgs::State);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderRefreshResponse> : rpc::Record<plugin::ResourceProviderRefreshResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderRefreshResponse>& f) {
    // When this entry and Error are both missing, the reply is an empty map, and it still means
    // success with no state.
    f("State", &plugin::ResourceProviderRefreshResponse::State);
    f("Error", &plugin::ResourceProviderRefreshResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderImportStateArgs> : rpc::Record<plugin::ResourceProviderImportStateArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderImportStateArgs>& f) {
    f("Info", &plugin::ResourceProviderImportStateArgs::Info);
    f("Id", &plugin::ResourceProviderImportStateArgs::Id);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderImportStateResponse> : rpc::Record<plugin::ResourceProviderImportStateResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderImportStateResponse>& f) {
    // The key is singular although the value is a list; making it plural would change the wire
    // contract.
    f("State", &plugin::ResourceProviderImportStateResponse::State);
    f("Error", &plugin::ResourceProviderImportStateResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderReadDataDiffArgs> : rpc::Record<plugin::ResourceProviderReadDataDiffArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderReadDataDiffArgs>& f) {
    f("Info", &plugin::ResourceProviderReadDataDiffArgs::Info);
    f("Config", &plugin::ResourceProviderReadDataDiffArgs::Config);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderReadDataDiffResponse> : rpc::Record<plugin::ResourceProviderReadDataDiffResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderReadDataDiffResponse>& f) {
    f("Diff", &plugin::ResourceProviderReadDataDiffResponse::Diff);
    f("Error", &plugin::ResourceProviderReadDataDiffResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderReadDataApplyArgs> : rpc::Record<plugin::ResourceProviderReadDataApplyArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProviderReadDataApplyArgs>& f) {
    f("Info", &plugin::ResourceProviderReadDataApplyArgs::Info);
    f("Diff", &plugin::ResourceProviderReadDataApplyArgs::Diff);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProviderReadDataApplyResponse> : rpc::Record<plugin::ResourceProviderReadDataApplyResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProviderReadDataApplyResponse>& f) {
    // Data reads return an ordinary instance state, so the host gets the same type as from Apply
    // and Refresh.
    f("State", &plugin::ResourceProviderReadDataApplyResponse::State);
    f("Error", &plugin::ResourceProviderReadDataApplyResponse::Error);
  }
};
