/*
 * Renders bytes as a quoted, escaped string. Quote decodes one character at a time from the front
 * of the text and keeps it, escapes it by name or writes its number in hex. A byte that starts no
 * valid sequence is escaped alone, and decoding resumes at the byte after it.
 */
#include "base/format.h"

#include "base/unicode_print.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length, or
// length 0 for a byte that does not start a valid sequence (overlong forms, surrogates and
// values above U+10FFFF are invalid).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs a non-empty s, which the loop condition in Quote ensures.
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the three-byte minimum of
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto [r, len] = DecodeUtf8(text);
    if (len == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Drops one byte only, so E2 98 followed by "a" gives \xe2\x98a with the letter intact.
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    // Must precede the IsPrintRune test, since both characters are printable and would be kept
    // bare.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      AppendHex(out, r, 4);
    } else {
      out.append("\\U");
      AppendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base
