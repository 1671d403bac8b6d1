/*
 * Passes the process arguments to RealMain and returns its exit status.
 */
#include "cmd/tavik-vesk/run.h"

int main(int argc, char** argv) { return vesk::cmd::RealMain(argc, argv); }
