// The service tests' entry. The computer-use executor starts its own
// executable as the worker, so this program is also the worker of its tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "support/scripted_cua_worker.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--cua-worker") ostrel::testing::run_scripted_cua_worker();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
