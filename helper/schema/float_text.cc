#include "helper/schema/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace schema {

namespace {

// The shortest round-trip digits of |f| (no leading or trailing zeros, at least one digit)
// and the decimal exponent of the first digit.
struct Digits {
  std::string digits;
  int exp = 0;
};

Digits Shortest(double f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

bool Special(double f, std::string* out) {
  if (std::isnan(f)) {
    *out = "NaN";
    return true;
  }
  if (std::isinf(f)) {
    *out = f > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

std::string Plain(bool neg, const Digits& d) {
  std::string out = neg ? "-" : "";
  if (d.digits == "0") return out + "0";
  int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.exp + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp + 1));
  }
  return out;
}

}  // namespace

std::optional<int64_t> TruncateToInt(double f) {
  double t = std::trunc(f);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string FormatFloatPlain(double f) {
  std::string out;
  if (Special(f, &out)) return out;
  return Plain(std::signbit(f), Shortest(f));
}

std::string FormatFloatGeneral(double f, char exponentLetter) {
  std::string out;
  if (Special(f, &out)) return out;
  bool neg = std::signbit(f);
  Digits d = Shortest(f);
  if (d.digits == "0" || (d.exp >= -4 && d.exp < 6)) return Plain(neg, d);
  out = neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += exponentLetter;
  int e = d.exp;
  out += e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

}  // namespace schema
