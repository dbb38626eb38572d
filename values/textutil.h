// Text helpers shared by every Part: the one number conversion, trimming, lower-casing and
// decimal printing. Text is single-byte (Latin-1): a std::string holds one character per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// Strict number conversion. After leading blanks (code 32 only), an optional "-" or "+", then
// either decimal digits up to the end (must fit -2147483648..2147483647) or a hexadecimal prefix
// ("$", "x", "X", "0x", "0X") and hex digits up to the end (taken as 32 bits, at most eight
// significant digits; $FFFFFFFF is -1). A "-" negates. Anything else is not a number: nullopt.
std::optional<std::int32_t> StrToIntStrict(std::string_view text);

// Number conversion with a default: the default for a text that is not a number.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);

// Whether c is a blank or a control character: a code from 0 to 32.
bool IsBlankOrControl(char c);

// Removes every character IsBlankOrControl accepts from both ends.
std::string Trim(std::string_view text);

// Lower-cases A-Z and the Latin-1 capitals (0xC0-0xDE except 0xD7); other bytes stay.
std::string LowerCase(std::string_view text);

// Decimal, "-" before negative numbers, no leading zeros.
std::string IntToStr(std::int64_t value);

// Text as a message quotes it: as it is when it has at most MaxChars characters, else its first
// MaxChars characters followed by "... (N characters)", N the length of the whole text. Every
// message that quotes what a user typed or a file held (a host name, a file name, a value) goes
// through here, so that a megabyte of text never reaches a terminal or a window whole.
std::string ElideText(std::string_view Text, std::size_t MaxChars);

// The longest text a message quotes from the user's input (a host name, a file name); longer
// ones are elided with ElideText.
inline constexpr std::size_t QuotedTextChars = 120;

}  // namespace vandrel
