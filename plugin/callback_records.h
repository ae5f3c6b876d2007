/*
 * Plain structs hold the arguments and results of the calls, and a Codec specialization for each
 * one lists its members for rpc::Record. A member added to a struct needs a matching line in that
 * struct's Fields, or the codec does not know of it. The specializations stand after namespace
 * plugin is closed, because a template of rpc can't be specialized from inside an unrelated
 * namespace.
 */
#pragma once
// The records of the host callbacks ("Plugin.Input" of UIInput) and of the provisioner's RPC
// service, with their codecs. Field names are the wire contract.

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

struct UIInputInputResponse {
  std::string Value;
  // Null stands for success, which is what NewBasicError returns for an empty error.
  BasicErrorPtr Error;
};
struct ResourceProvisionerValidateArgs {
  core::ResourceConfigPtr Config;
};
struct ResourceProvisionerValidateResponse {
  std::vector<std::string> Warnings;
  // NewBasicErrors fills such a list with one entry per error, even for an empty one, so the
  // number of problems survives the crossing.
  std::vector<BasicErrorPtr> Errors;
};
struct ResourceProvisionerApplyArgs {
  // A plain integer has no value of its own without this initializer, while the two pointers below
  // start out null.
  uint32_t OutputId = 0;
  core::InstanceStatePtr State;
  core::ResourceConfigPtr Config;
};
struct ResourceProvisionerApplyResponse {
  BasicErrorPtr Error;
};
// Same shape as the apply response but a type of its own, so a field added to one leaves the
// other's codec unchanged.
struct ResourceProvisionerStopResponse {
  BasicErrorPtr Error;
};

}  // namespace plugin

template <>
struct rpc::Codec<plugin::UIInputInputResponse> : rpc::Record<plugin::UIInputInputResponse> {
  static void Fields(rpc::Fields<plugin::UIInputInputResponse>& f) {
    // The quoted name is the one sent, so the C++ member can be renamed freely as long as the
    // string stays.
    f("Value", &plugin::UIInputInputResponse::Value);
    f("Error", &plugin::UIInputInputResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProvisionerValidateArgs> : rpc::Record<plugin::ResourceProvisionerValidateArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProvisionerValidateArgs>& f) {
    f("Config", &plugin::ResourceProvisionerValidateArgs::Config);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProvisionerValidateResponse> : rpc::Record<plugin::ResourceProvisionerValidateResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProvisionerValidateResponse>& f) {
    f("Warnings", &plugin::ResourceProvisionerValidateResponse::Warnings);
    f("Errors", &plugin::ResourceProvisionerValidateResponse::Errors);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProvisionerApplyArgs> : rpc::Record<plugin::ResourceProvisionerApplyArgs> {
  static void Fields(rpc::Fields<plugin::ResourceProvisionerApplyArgs>& f) {
    f("OutputId", &plugin::ResourceProvisionerApplyArgs::OutputId);
    f("State", &plugin::ResourceProvisionerApplyArgs::State);
    f("Config", &plugin::ResourceProvisionerApplyArgs::Config);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProvisionerApplyResponse> : rpc::Record<plugin::ResourceProvisionerApplyResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProvisionerApplyResponse>& f) {
    f("Error", &plugin::ResourceProvisionerApplyResponse::Error);
  }
};

template <>
struct rpc::Codec<plugin::ResourceProvisionerStopResponse> : rpc::Record<plugin::ResourceProvisionerStopResponse> {
  static void Fields(rpc::Fields<plugin::ResourceProvisionerStopResponse>& f) {
    f("Error", &plugin::ResourceProvisionerStopResponse::Error);
  }
};
