#pragma once
// Fills reply records from JSON reply bodies, the way the service's replies are meant to be
// read: keys match fields without regard to ASCII letter case, embedded records are read at
// the level of the record embedding them (the embedding record's own fields first), unknown
// keys are ignored, a value of the wrong type leaves only its field zero, and a body that is
// not a JSON object leaves the whole record empty.
//
// Each function resets `out` first and returns whether the body was a readable JSON object
// (a body nested too deep is not); decoding problems are otherwise never reported. Pure functions, callable from any thread.

#include <string_view>

#include "leclient/records.h"

namespace leclient {

// The deepest nesting of arrays and objects a reply may have; a deeper reply is not read.
inline constexpr int kMaxNesting = 512;

// Whether the body nests arrays and objects deeper than kMaxNesting. One pass over the bytes,
// without recursion; brackets inside strings do not count.
bool NestedTooDeep(std::string_view body);

bool ReadReply(std::string_view body, LogCreateResponse& out);
bool ReadReply(std::string_view body, LogReadResponse& out);
bool ReadReply(std::string_view body, LogUpdateResponse& out);
bool ReadReply(std::string_view body, LogDeleteResponse& out);
bool ReadReply(std::string_view body, LogSetCreateResponse& out);
bool ReadReply(std::string_view body, LogSetUpdateResponse& out);
bool ReadReply(std::string_view body, LogSetDeleteResponse& out);
bool ReadReply(std::string_view body, LogTypeListResponse& out);
// `hosts_listed`, when given, tells whether the reply's "hosts" was a list.
bool ReadReply(std::string_view body, UserReadResponse& out, bool* hosts_listed = nullptr);

}  // namespace leclient
