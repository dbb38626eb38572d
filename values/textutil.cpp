/*
 * Converts, trims, lower-cases and shortens single-byte text by comparing character codes,
 * independent of the locale. StrToIntStrict reads its text once from left to right and answers
 * nullopt at the first thing that does not fit, which StrToIntDef turns into the caller's default.
 * The functions share no state.
 */
#include "values/textutil.h"

#include <algorithm>

namespace vandrel {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Without the cast, a signed char holding a Latin-1 letter such as 0xE9 would be negative and pass
// as a control character.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

std::optional<std::int32_t> StrToIntStrict(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // Ends the empty text, blanks alone and a lone sign.
  if (i >= text.size()) return std::nullopt;

  bool hex = false;
  if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hex = true;
    ++i;
  } else if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A bare prefix such as "$" or "0x" has no digits and is not a number.
  if (i >= text.size()) return std::nullopt;

  if (hex) {
    std::uint32_t value = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0) return std::nullopt;
      // Leading zeros do not count: "$0000000001" has one significant digit and reads as 1, while
      // "$100000000" has nine and is refused before the shift could lose its top digit.
      if (significant > 0 || digit != 0) ++significant;
      if (significant > 8) return std::nullopt;
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    // Hex is read as a 32-bit pattern: $FFFFFFFF is -1, and "-" negates modulo 2^32.
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
  }

  // Accumulated as a magnitude so that -2147483648 is reachable while 2147483648 is not.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so the magnitude stays far inside 64 bits however long the text
    // is.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
  return StrToIntStrict(text).value_or(fallback);
}

std::string Trim(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlankOrControl(text[first])) ++first;
  while (last > first && IsBlankOrControl(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    const auto code = static_cast<unsigned char>(c);
    // The two cases lie 0x20 apart in both ranges, so 0xC4 becomes 0xE4. 0xD7 is the
    // multiplication sign, not a letter.
    if ((code >= 'A' && code <= 'Z') || (code >= 0xC0 && code <= 0xDE && code != 0xD7)) {
      c = static_cast<char>(code + 0x20);
    }
  }
  return result;
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

std::string ElideText(std::string_view Text, std::size_t MaxChars) {
  if (Text.size() <= MaxChars) return std::string(Text);
  // MaxChars limits the quoted part, not the result: 121 characters with a limit of 120 give 120
  // characters and then "... (121 characters)".
  return std::string(Text.substr(0, MaxChars)) + "... (" +
         IntToStr(static_cast<std::int64_t>(Text.size())) + " characters)";
}

}  // namespace vandrel
