/*
 * Runs RealMain on the arguments after the program name.
 */
#include <string>
#include <vector>

#include "tools/tavik-tools/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return standin::RealMain(args);
}
