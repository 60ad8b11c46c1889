#include "storage/sender.h"

#include <cctype>

namespace rerizad::storage {

std::string MethodTitle(const std::string& method) {
  std::string out = method;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace rerizad::storage
