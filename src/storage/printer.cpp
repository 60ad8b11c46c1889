/*
 * Holds the out-of-line parts of the record printer: indentation, and a body pointer shown by
 * address without reading the body.
 */
#include "storage/printer.h"

#include <cstdio>

namespace rerizad::storage::printer {

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth), ' '); }

void RenderValue(std::string& out, const BodySource* v, int) {
  if (v == nullptr) {
    out += "<invalid value>";
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "buffer(%p)", static_cast<const void*>(v));
  out += buf;
}

}  // namespace rerizad::storage::printer
