// Decodes arbitrary bytes as each record that crosses the RPC boundary. Whatever decodes
// must encode again, and that encoding must decode to the same bytes once more (the byte
// form of a decoded record is stable).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/framing.h"
#include "rpc/records.h"

namespace {

template <class T>
void Check(std::string_view data) {
  T first{};
  if (rpc::Decode(data, first)) return;
  auto [bytes, err] = rpc::Encode(first);
  if (err) std::abort();
  T second{};
  if (rpc::Decode(bytes, second)) std::abort();
  auto [again, err2] = rpc::Encode(second);
  if (err2 || again != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<core::Value>(in);
  Check<core::InstanceInfo>(in);
  Check<core::InstanceState>(in);
  Check<core::EphemeralState>(in);
  Check<core::InstanceDiff>(in);
  Check<core::ResourceAttrDiff>(in);
  Check<core::ResourceConfig>(in);
  Check<std::vector<core::ResourceType>>(in);
  Check<std::vector<core::DataSource>>(in);
  Check<core::InputOpts>(in);
  Check<rpc::RequestHeader>(in);
  Check<rpc::ResponseHeader>(in);
  return 0;
}
