#pragma once
// The `maint enroll` command line of the maintenance end-to-end tests:
// octo/app, reproduced by tests/test_bug.py, which is also its regression
// test, with src/ and tests/ open to the provider; `extra` is appended.

#include <string>
#include <vector>

namespace qh::test {

inline std::vector<std::string> octo_app_enroll_args(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"maint",      "enroll", "--repo",       "octo/app",
                                   "--reproduce", R"(["python3","tests/test_bug.py"])",
                                   "--allow-path", "src/",  "--allow-path", "tests/",
                                   "--regression-test", "tests/test_bug.py"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace qh::test
