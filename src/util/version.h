// The program's version: the one of project() in CMakeLists.txt, which the
// build hands to every source as RERIZAD_VERSION.
#pragma once

#ifndef RERIZAD_VERSION
#error "RERIZAD_VERSION comes from the build (CMakeLists.txt)"
#endif

namespace rerizad {

// The version the help and version screens and the manual page show.
inline constexpr char kVersion[] = RERIZAD_VERSION;

// The User-Agent the program sends to the service.
inline constexpr char kUserAgent[] = "rerizad/" RERIZAD_VERSION;

}  // namespace rerizad
