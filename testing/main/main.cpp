// The main of every test binary: GoogleTest's, with the guard that ends
// whatever the tests start when the test binary ends (testing/guard.h).
#include <gtest/gtest.h>

#include "testing/guard.h"

int main(int argc, char** argv) {
  testkit::GuardTestBinary(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
