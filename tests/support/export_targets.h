#pragma once
// Exports aimed at the data home's own path, shared by the end-to-end tests
// of every export command.

#include <functional>
#include <string>
#include <vector>

namespace qh::test {

// The whole standard error of a refusal to export over `target` (as typed)
// because it is the data home `data_home` (as the environment names it).
using DataHomeRefusal = std::function<std::string(const std::string& target, const std::string& data_home)>;

// Runs `command` followed by a target that is the data home's own path, in
// a fresh sandbox for each case: the data home missing, there, or a link to
// a folder on another disk; named by QUILLHART_HOME or the default
// `~/.quillhart`; either path spelled with trailing slashes, ".." and linked
// folders, and a missing folder on the way to the data home. Each is
// refused with `refusal`, changes nothing and creates nothing: a data home
// that was missing is still missing, and a command that makes it (creating
// a tenant) then works.
void expect_data_home_path_refused(const std::vector<std::string>& command, const DataHomeRefusal& refusal);

}  // namespace qh::test
