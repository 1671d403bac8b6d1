#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/heap.h"
#include "cmd/tavik-tui/run.h"

// Ends with _Exit once the output is flushed: command threads of the program
// loop may still be running, and no static destructor may run under them.
int main(int argc, char** argv) {
  // Every command runs on a thread of its own; with an arena per thread, the
  // answers a boot decodes on a dozen threads and drops would stay resident
  // a dozen times over. The UI thread keeps the main arena, the commands
  // share one.
  base::heap::LimitArenas(2);
  int code = workbench::cmd::RealMain(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
