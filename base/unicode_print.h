#pragma once
// Whether a Unicode code point prints as a visible character: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Other spaces, controls, format characters,
// surrogates, private-use and unassigned code points do not. Pure and thread-safe.

namespace base {

bool IsPrintRune(char32_t r);

}  // namespace base
