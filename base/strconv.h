#pragma once
// Text conversions of numbers and truth values, independent of the locale.
//
// Parse errors are NumError objects: their text names the function, the input and the cause
// ("strconv.ParseInt: parsing \"abc\": invalid syntax"), and the cause is one of the sentinels
// kErrSyntax and kErrRange, so callers can tell a malformed text from one out of range:
//
//   auto [v, err] = base::ParseInt(text, 0, 64);
//   if (auto* ne = err.As<base::NumError>(); ne && ne->err == base::kErrRange) ...
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Causes of a failed conversion.
extern const Error kErrSyntax;  // "invalid syntax"
extern const Error kErrRange;   // "value out of range"

class NumError final : public ErrorObject {
 public:
  NumError(std::string func, std::string num, Error err)
      : func(std::move(func)), num(std::move(num)), err(std::move(err)) {}
  std::string Text() const override;

  std::string func;  // "ParseInt", "ParseUint", "ParseFloat", "ParseBool"
  std::string num;   // the input
  Error err;         // kErrSyntax or kErrRange (or a base error for a bad base/bit size)
};

// Parses a signed integer: an optional sign, then digits in base 2..36 (letters in either
// case). Base 0 takes the base from the prefix: "0x"/"0X" hexadecimal, a leading "0" octal
// ("010" is 8, "08" fails), else decimal. bits (1..64, 0 means 64) is the width the value must
// fit in; a value beyond it yields kErrRange and the nearest bound of that width.
Result<int64_t> ParseInt(std::string_view text, int base, int bits);

// As ParseInt for an unsigned value; a sign is a syntax error.
Result<uint64_t> ParseUint(std::string_view text, int base, int bits);

// Accepts "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view text);

// Parses a 64-bit float: decimal or hexadecimal mantissa with optional exponent, "inf",
// "+Inf", "infinity", "NaN" (any case). A finite text beyond the range yields kErrRange and
// an infinity; an underflow rounds to zero without error.
Result<double> ParseFloat(std::string_view text);

// Formats a float in one of these forms (precision -1 picks the fewest digits that read back
// to the same value; otherwise it counts digits after the point for 'e', 'E' and 'f', and
// significant digits for 'g' and 'G'):
//   'e', 'E'  exponent form, at least two exponent digits:   1.234567e+06, 1E-05
//   'f'       plain decimal, never an exponent:               1000000, 0.00001
//   'g', 'G'  general: exponent form ('e' or 'E') when the decimal exponent is below -4 or,
//             for precision -1, at least 6 (otherwise at least the precision); plain
//             otherwise:                                      1E+06, 100000, 0.0001, 1E-05
// So stored state texts are FormatFloat(v, 'G'), hash texts FormatFloat(v, 'g') and weak
// text conversion FormatFloat(v, 'f'). Infinities and NaN are "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double value, char fmt, int precision = -1);

// Integer text in base 2..36 (lower-case digits).
std::string FormatInt(int64_t value, int base = 10);
std::string FormatUint(uint64_t value, int base = 10);

// "true" or "false".
std::string FormatBool(bool value);

}  // namespace base
