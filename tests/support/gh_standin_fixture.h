#pragma once
// A unit test that runs code calling `gh`: HOME in a temporary directory,
// PATH with the stand-in gh (tests/fixtures/bin) in front, and the stand-in's
// answers and calls under that home.

#include <gtest/gtest.h>

#include "support/gh_standin.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {

class GhStandinTest : public ::testing::Test {
 protected:
  GhStandinTest()
      : home_("HOME", tmp_.path().string()),
        path_("PATH", (fixtures_dir() / "bin").string() + ":/usr/bin:/bin"),
        gh_(tmp_.path()) {}

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv path_;
  GhStandin gh_;
};

}  // namespace qh::test
