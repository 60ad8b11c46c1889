#include "app/startup.h"

namespace rerizad {

int RunProgram(const std::vector<std::string>& argv) { return 0; }

}  // namespace rerizad
