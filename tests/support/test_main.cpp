// The main function of both test programs: GoogleTest's own, and every
// process a test starts marked with that test's name.

#include <gtest/gtest.h>

#include "support/process_marks.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qh::test::mark_processes_with_their_test();
  return RUN_ALL_TESTS();
}
