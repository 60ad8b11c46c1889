// Program entry: hands the command line to start-up and ends with its status.
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return rerizad::RunProgram(args);
}
