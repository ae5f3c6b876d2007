// Reply bodies come from the network: reading them must never crash, whatever they hold.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "leclient/reply_reader.h"

// Runs one input through every ReadReply overload, as each has its own key mapping. Results are
// ignored: only a crash or a sanitizer report counts as a failure. The bytes are not
// null-terminated, so the view carries their size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  leclient::LogCreateResponse create;
  leclient::LogReadResponse read;
  leclient::LogUpdateResponse update;
  leclient::LogDeleteResponse del;
  leclient::LogSetCreateResponse set_create;
  leclient::LogSetUpdateResponse set_update;
  leclient::LogSetDeleteResponse set_delete;
  leclient::LogTypeListResponse types;
  leclient::UserReadResponse user;
  leclient::ReadReply(body, create);
  leclient::ReadReply(body, read);
  leclient::ReadReply(body, update);
  leclient::ReadReply(body, del);
  leclient::ReadReply(body, set_create);
  leclient::ReadReply(body, set_update);
  leclient::ReadReply(body, set_delete);
  leclient::ReadReply(body, types);
  // Leaves hosts_listed at its null default, so the reader must cope without it.
  leclient::ReadReply(body, user);
  return 0;
}
