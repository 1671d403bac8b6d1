#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/tavik-tui/run.h"

// Ends with _Exit once the output is flushed: command threads of the program
// loop may still be running, and no static destructor may run under them.
int main(int argc, char** argv) {
  int code = workbench::cmd::RealMain(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
