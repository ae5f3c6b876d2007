/*
 * Cuts doubles down to 64-bit integers and forwards float formatting to base::FormatFloat.
 */
#include "helper/schema/float_text.h"

#include <cmath>

#include "base/strconv.h"

namespace schema {

std::optional<int64_t> TruncateToInt(double f) {
  double t = std::trunc(f);
  // The upper bound, 2^63, is excluded because it is one past the largest int64_t; NaN fails both
  // comparisons.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string FormatFloatPlain(double f) { return base::FormatFloat(f, 'f'); }

std::string FormatFloatGeneral(double f, char exponentLetter) {
  return base::FormatFloat(f, exponentLetter == 'E' ? 'G' : 'g');
}

}  // namespace schema
