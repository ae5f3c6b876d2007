/*
 * Decodes the two types that carry no data: one drops its input, the other walks a map and keeps
 * nothing.
 */
#include "rpc/codec.h"

namespace rpc {

base::Error Codec<Empty>::Decode(Decoder& d, Empty&) {
  // Consumes everything, so the trailing-bytes check in the whole-item Decode passes.
  d.Discard();
  return base::Error();
}

base::Error Codec<EmptyRecord>::Decode(Decoder& d, EmptyRecord&) {
  if (d.TryNull()) return base::Error();
  uint64_t n = 0;
  if (base::Error err = d.EnterMap(n)) return err;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    if (base::Error err = d.ReadTextView(key)) return err;
    if (base::Error err = d.Skip()) return err;
  }
  d.Leave();
  return base::Error();
}

}  // namespace rpc
