#pragma once
// Text renderings used in messages: quoted strings and truth values. Pure and thread-safe.

#include <string>
#include <string_view>

namespace base {

// The text in double quotes with backslash escapes, reading back as the same bytes:
// \" \\ \a \b \f \n \r \t \v, \xNN for each byte that is not part of valid UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printable characters; printable characters (including non-ASCII
// letters and symbols) are kept as they are.
std::string Quote(std::string_view text);

// "true" or "false".
inline const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace base
