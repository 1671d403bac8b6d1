// The entry point of the offline tavik-tools stand-in.
#pragma once

#include <string>
#include <vector>

namespace standin {

// RealMain: runs one command line (the arguments after the program name) and
// returns the exit status: 0 success, 1 failure, 2 a bad command line, 4 an
// analysis that failed for some entities. Prints its answer on standard output
// and failures on standard error; a successful run writes nothing there.
int RealMain(const std::vector<std::string>& args);

// Usage: the usage text.
std::string Usage();

}  // namespace standin
