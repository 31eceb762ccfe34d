#pragma once
// Runs one of the repository's check scripts (scripts/<name>) on a small
// source tree written into a temporary directory.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {

// Writes each (path under src/, content) pair, runs `scripts/<script> --root`
// on the tree and returns what it printed and its exit status.
RunResult run_script_on_tree(std::string_view script, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace qh::test
