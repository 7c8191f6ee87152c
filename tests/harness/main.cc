// main() of every process-level test binary: the namespaces are made first, before GoogleTest or
// anything else can start a thread. Each test case runs in a process of its own under ctest, so
// each gets fresh namespaces.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness/namespaces.h"

int main(int argc, char** argv) {
  std::string why;
  if (!tavik::testing::enterPrivateNamespaces(&why)) {
    std::fprintf(stderr, "process-level tests skip: %s\n", why.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
