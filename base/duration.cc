/*
 * Turns durations into text and back, and adds them to the steady clock without wrapping. Parsing
 * collects an unsigned magnitude of up to 2^63 nanoseconds and applies the sign last, so the most
 * negative count can be read although its positive counterpart does not fit. Formatting also works
 * on the unsigned magnitude; it builds the text from the last character to the first and reverses
 * it at the end.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/format.h"

namespace base {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min| of a signed 64-bit count

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading decimal digits; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying: v is then at most 2^63 / 10, so v * 10 + 9 stays far below the
    // uint64_t limit and cannot wrap.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits as f / scale; digits past the precision of f are dropped.
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed, so that the unit is found right after them.
    if (overflow) continue;
    if (f > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  // Zero marks an unknown unit; ParseDuration must test for it before dividing by the unit.
  return 0;
}

// Writes the fraction of v / 10^prec into buf backwards (omitting trailing zeros and the
// point when the fraction is zero); returns v / 10^prec.
uint64_t AppendFracReversed(std::string& buf, uint64_t v, int prec) {
  // Stays false through the trailing zeros. For v = 1500 and prec = 3 the two zeros are skipped,
  // "5" and "." are pushed, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) buf.push_back(digit);
    v /= 10;
  }
  if (print) buf.push_back('.');
  return v;
}

void AppendIntReversed(std::string& buf, uint64_t v) {
  // The body runs at least once, so zero is written as "0", as the minutes and seconds of "2h0m0s"
  // need.
  do {
    buf.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

TimePoint DeadlineAfter(Duration d) {
  const TimePoint now = Clock::now();
  Clock::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), Clock::duration(d).count(), &sum)) {
    // The sum can only overflow in the direction of d, so the sign of d picks the end.
    return d > Duration::zero() ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Clock::duration(sum));
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Result<Duration>{Duration::zero(),
                                               Errorf("invalid duration {}", Quote(text))}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Comes after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return {Duration::zero(), Error()};
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    // The shorter view shows that digits were read; v alone cannot tell "0" from no digits.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return invalid();  // "." or "-.s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    if (u.empty()) {
      return {Duration::zero(), Errorf("missing unit in duration {}", Quote(text))};
    }
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return {Duration::zero(),
              Errorf("unknown unit {} in duration {}", Quote(u), Quote(text))};
    }
    // Dividing avoids a wrapping product: for hours the limit is 2562047, so "3000000h" fails
    // here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For ".5h", f is 5 and scale is 10, giving 5 * 3.6e12 / 10 = 1.8e12 ns. The cast drops any
      // part below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // The unsigned subtraction also handles a total of 2^63, which becomes the minimum count.
  if (neg) return {Duration(static_cast<int64_t>(0 - total)), Error()};
  // The positive side ends one lower, at 2^63 - 1.
  if (total > kMaxMagnitude - 1) return invalid();
  return {Duration(static_cast<int64_t>(total)), Error()};
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast to unsigned is well defined even for the minimum count, whose
  // magnitude int64_t cannot hold.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string buf;  // built backwards
  constexpr uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    buf.push_back('s');
    int prec;
    if (u < 1000) {
      prec = 0;
      buf.push_back('n');
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf.append("\xb5\xc2");  // U+00B5 micro sign, reversed
    } else {
      prec = 6;
      buf.push_back('m');
    }
    u = AppendFracReversed(buf, u, prec);
    AppendIntReversed(buf, u);
  } else {
    buf.push_back('s');
    // Leaves whole seconds in u. For 90 minutes that is 5400: "0s" comes first, then 90 minutes
    // split into "30m" and "1h".
    u = AppendFracReversed(buf, u, 9);
    AppendIntReversed(buf, u % 60);
    u /= 60;
    if (u > 0) {
      buf.push_back('m');
      AppendIntReversed(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.push_back('h');
        AppendIntReversed(buf, u);
      }
    }
  }
  if (neg) buf.push_back('-');
  return std::string(buf.rbegin(), buf.rend());
}

}  // namespace base
