#include "values/errors.h"

#include <cstring>

namespace vandrel {

std::string SysErrorMessage(int errnum) {
  char buffer[256] = {};
  // Glibc's GNU variant may answer a static text instead of filling the buffer; the XSI variant
  // fills the buffer and answers 0. Both are handled by the overloads below.
  struct Pick {
    static const char* From(int /*xsi_result*/, const char* buf) { return buf; }
    static const char* From(const char* gnu_result, const char* /*buf*/) { return gnu_result; }
  };
  const char* text = Pick::From(strerror_r(errnum, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errnum);
  return text;
}

}  // namespace vandrel
