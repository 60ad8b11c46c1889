#include "util/error.h"

#include <cstring>

namespace rerizad {

std::string SystemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text ? std::string(text) : std::string("unknown error");
}

Error NewSystemError(const std::string& op, const std::string& path, int errnum) {
  return NewError(op + " " + path + ": " + SystemErrorText(errnum));
}

}  // namespace rerizad
