#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/format.h"

namespace base {

const Error kErrSyntax = Error::New("invalid syntax");
const Error kErrRange = Error::New("value out of range");

std::string NumError::Text() const {
  return "strconv." + func + ": parsing " + Quote(num) + ": " + err.Text();
}

namespace {

Error NumErr(const char* func, std::string_view num, const Error& cause) {
  return Error(std::make_shared<const NumError>(func, std::string(num), cause));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits of an unsigned magnitude after any sign; base 0 takes it from the prefix. Fails with
// kErrSyntax, or kErrRange (value set to max) when beyond max.
Result<uint64_t> ParseMagnitude(std::string_view s, int base, uint64_t max) {
  if (s.empty()) return {0, kErrSyntax};
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
        if (s.empty()) return {0, kErrSyntax};
      } else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return {0, Error()};  // "0"
      }
    }
  }
  uint64_t v = 0;
  const uint64_t b = static_cast<uint64_t>(base);
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return {0, kErrSyntax};
    if (overflow) continue;  // keep checking the syntax of the rest
    if (v > (max - static_cast<uint64_t>(d)) / b) {
      overflow = true;
      continue;
    }
    v = v * b + static_cast<uint64_t>(d);
  }
  if (overflow) return {max, kErrRange};
  return {v, Error()};
}

Error CheckBaseAndBits(int base, int& bits) {
  if (base != 0 && (base < 2 || base > 36)) return Errorf("invalid base {}", base);
  if (bits == 0) bits = 64;
  if (bits < 1 || bits > 64) return Errorf("invalid bit size {}", bits);
  return Error();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a decimal text that from_chars found out of range is too large rather than too
// small. With the value written as 0.ddd * 10^p (first digit non-zero), it is too large when
// p > 0: p is the count of integer digits from the first non-zero one, or minus the count
// of zeros between the point and the first non-zero digit, plus the exponent.
bool DecimalOverflows(std::string_view s) {
  int64_t p = 0;
  bool point = false, nonzero = false;
  size_t i = 0;
  for (; i < s.size() && (s[i] == '.' || (s[i] >= '0' && s[i] <= '9')); ++i) {
    if (s[i] == '.') {
      point = true;
    } else if (s[i] != '0' || nonzero) {
      nonzero = true;
      if (!point) ++p;
    } else if (point) {
      --p;  // a zero after the point, before the first non-zero digit
    }
  }
  if (!nonzero) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && exp < 1'000'000'000; ++i) exp = exp * 10 + (s[i] - '0');
    if (neg) exp = -exp;
  }
  return p + exp > 0;
}

// Decimal digits of |v| without trailing zeros and the position of the decimal point:
// v = 0.d1d2d3... * 10^dp. Zero has no digits. sig < 0 gives the shortest digits that read
// back to v, else v rounded to sig significant digits.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits DecimalDigits(double v, int sig) {
  Digits out;
  v = std::fabs(v);
  if (v == 0) return out;
  char buf[64];
  std::to_chars_result r = sig < 0 ? std::to_chars(buf, buf + sizeof buf, v,
                                                   std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, v,
                                                   std::chars_format::scientific, sig - 1);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  return out;
}

// d.ddd e±dd with prec digits after the point.
std::string FormatE(bool neg, const Digits& g, int prec, char e) {
  std::string out;
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(g.d.size());
  out.push_back(nd == 0 ? '0' : g.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    for (; i < nd && i <= prec; ++i) out.push_back(g.d[static_cast<size_t>(i)]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(e);
  int exp = nd == 0 ? 0 : g.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
  return out;
}

// ddd.ddd with prec digits after the point.
std::string FormatF(bool neg, const Digits& g, int prec) {
  std::string out;
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(g.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[static_cast<size_t>(j)] : '0');
    }
  }
  return out;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  if (Error err = CheckBaseAndBits(base, bits)) return {0, NumErr("ParseUint", text, err)};
  uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  auto [v, err] = ParseMagnitude(text, base, max);
  if (err) return {v, NumErr("ParseUint", text, err)};
  return {v, Error()};
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  if (Error err = CheckBaseAndBits(base, bits)) return {0, NumErr("ParseInt", text, err)};
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min| of the width
  auto [u, err] = ParseMagnitude(s, base, neg ? limit : limit - 1);
  if (err == kErrSyntax) return {0, NumErr("ParseInt", text, err)};
  int64_t v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  if (err) return {v, NumErr("ParseInt", text, err)};
  return {v, Error()};
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return {true, Error()};
  }
  for (auto f : kFalse) {
    if (text == f) return {false, Error()};
  }
  return {false, NumErr("ParseBool", text, kErrSyntax)};
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = neg ? -1.0 : 1.0;
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    return {sign * std::numeric_limits<double>::infinity(), Error()};
  }
  if (s.size() == text.size() && EqualFoldAscii(s, "nan")) {
    return {std::numeric_limits<double>::quiet_NaN(), Error()};
  }
  auto syntax = [&] { return Result<double>{0, NumErr("ParseFloat", text, kErrSyntax)}; };
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    s.remove_prefix(2);
    // A hexadecimal mantissa needs a binary exponent ("0x1.8p3").
    if (s.find_first_of("pP") == std::string_view::npos) return syntax();
  }
  // from_chars takes neither a sign here (handled above) nor the letters of inf and nan,
  // which would otherwise slip through as a prefix of a longer text.
  if (s.empty() || !(s[0] == '.' || DigitValue(s[0]) < (hex ? 16 : 10))) return syntax();
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    if (hex || DecimalOverflows(s)) {
      return {sign * std::numeric_limits<double>::infinity(),
              NumErr("ParseFloat", text, kErrRange)};
    }
    return {sign * 0.0, Error()};
  }
  if (r.ec != std::errc()) return syntax();
  return {sign * v, Error()};
}

std::string FormatFloat(double value, char fmt, int precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const bool neg = std::signbit(value);
  const bool shortest = precision < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits g = DecimalDigits(value, shortest ? -1 : precision + 1);
      int prec = shortest ? std::max(static_cast<int>(g.d.size()) - 1, 0) : precision;
      return FormatE(neg, g, prec, fmt);
    }
    case 'f': {
      if (shortest) {
        Digits g = DecimalDigits(value, -1);
        return FormatF(neg, g, std::max(static_cast<int>(g.d.size()) - g.dp, 0));
      }
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
      if (r.ec == std::errc()) return std::string(buf, r.ptr);
      std::string big(4096 + static_cast<size_t>(precision), '\0');
      r = std::to_chars(big.data(), big.data() + big.size(), value, std::chars_format::fixed,
                        precision);
      big.resize(static_cast<size_t>(r.ptr - big.data()));
      return big;
    }
    case 'g':
    case 'G':
    default: {
      int prec = precision == 0 ? 1 : precision;
      Digits g = DecimalDigits(value, shortest ? -1 : prec);
      const int nd = static_cast<int>(g.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= g.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = g.dp - 1;
      char e = fmt == 'G' ? 'E' : 'e';
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return FormatE(neg, g, std::max(prec - 1, 0), e);
      }
      if (prec > g.dp) prec = nd;
      return FormatF(neg, g, std::max(prec - g.dp, 0));
    }
  }
}

std::string FormatInt(int64_t value, int base) {
  if (value >= 0) return FormatUint(static_cast<uint64_t>(value), base);
  // Appending the digits to the sign (not inserting the sign before them) also keeps GCC 12's
  // -O3 restrict warning, a false alarm on string insertion, out of optimised builds.
  std::string out = "-";
  out += FormatUint(0 - static_cast<uint64_t>(value), base);
  return out;
}

std::string FormatUint(uint64_t value, int base) {
  if (base < 2 || base > 36) base = 10;
  char buf[65];
  auto r = std::to_chars(buf, buf + sizeof buf, value, base);
  return std::string(buf, r.ptr);
}

std::string FormatBool(bool value) { return value ? "true" : "false"; }

}  // namespace base
