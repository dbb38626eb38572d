// Checks for the fuzz targets: a broken property prints what was expected and aborts, which
// libFuzzer reports as a crash and keeps the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "values/QelNetworkTypes.h"
#include "values/hostlookup.h"

namespace vandrel::fuzz {

// Control characters and bytes above 126 as \xNN, so that a report shows the input exactly.
inline std::string Shown(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string shown = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c > 126 || c == '"' || c == '\\') {
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    } else {
      shown += ch;
    }
  }
  return shown + "\"";
}

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& context) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, condition, context.c_str());
  std::abort();
}

// The fuzz targets never look a name up in the system's resolver: a name answers a fixed
// address, and the clock stands still.
inline void UseFakeLookup() {
  SetHostLookupForTesting([](const std::string&) { return std::string("192.0.2.1"); });
  SetClockForTesting([] { return 45000.0; });
}

}  // namespace vandrel::fuzz

#define FUZZ_CHECK(condition, context)                                                  \
  do {                                                                                  \
    if (!(condition)) ::vandrel::fuzz::Fail(__FILE__, __LINE__, #condition, (context)); \
  } while (0)
