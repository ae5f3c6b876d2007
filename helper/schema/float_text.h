#pragma once
// The text forms of floats that reach stored state and set member codes, named for their
// use here (the shortest-digit conversions themselves are base::FormatFloat). All use the
// shortest digits that read back to the same 64-bit value; they differ only in when and how
// an exponent is written. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>

namespace schema {

// Never an exponent: 1000000, 0.00001, 1.5.
std::string FormatFloatPlain(double f);
// General form: plain when the decimal exponent e of the first digit has -4 <= e < 6,
// otherwise mantissa, the letter, sign and at least two exponent digits. With 'E': 1E+06,
// 1.234567E+06, 1E-05 (stored state); with 'e': 1e+06 (hashing).
std::string FormatFloatGeneral(double f, char exponentLetter);

// The float truncated toward zero, when that integer fits in 64 bits (never for NaN or the
// infinities).
std::optional<int64_t> TruncateToInt(double f);

}  // namespace schema
