// Error types that carry the system's fixed message texts.
//
// Failures are raised as exceptions whose what() is the message shown to the user (in the
// window's error box, or on standard error by the command line). Parsers never throw for bad
// content; only operations with a stated failure do.
#pragma once

#include <stdexcept>
#include <string>

namespace vandrel {

// The general exception type: raised with a fixed message, e.g. by Match on an item of the
// wrong class.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// "List index out of bounds (%d)" and "Invalid class typecast".
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// A file could not be created, opened, read or written.
class EFileError : public Exception {
 public:
  using Exception::Exception;
};

// A failure while building or sending a packet, or of the network layer.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// The system's text for an errno value (strerror), in one place.
std::string SysErrorMessage(int errnum);

}  // namespace vandrel
