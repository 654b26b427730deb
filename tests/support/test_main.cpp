// Test entry point shared by every test program: a fixed "C" locale so that
// number formatting and character classes do not depend on the environment.
#include <clocale>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
