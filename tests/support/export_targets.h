#pragma once
// Exports aimed at the data home's own path, shared by the end-to-end tests
// of every export command.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {

// The whole standard error of a refusal to export over `target` (as typed)
// because it is the data home `data_home` (as the environment names it).
using DataHomeRefusal = std::function<std::string(const std::string& target, const std::string& data_home)>;

// Runs `command` followed by a target that is the data home's own path, in
// a fresh sandbox for each case: the data home missing, there, or a link to
// a folder on another disk (made, not made yet, or whose parent is missing
// too); named by QUILLHART_HOME or the default `~/.quillhart`; either path
// spelled with trailing slashes, ".." (also after a folder not made yet)
// and linked folders, and a missing folder on the way to the data home.
// Each is refused with `refusal`, changes nothing and creates nothing
// outside the workspace's own folder: a data home that was missing is still
// missing, the next command reads the settings as usual, and a command that
// makes the data home (creating a tenant) then works where the data home
// can be made.
void expect_data_home_path_refused(const std::vector<std::string>& command, const DataHomeRefusal& refusal);

// Runs `export_once` (an export onto `target`) `count` times while a thread
// gives `victim` a second name at `target` and takes it away again, over and
// over (and removes whatever else stands there, so that the name is free
// for the next link), until the exports are done. Each export is written or
// refused with the whole standard error `refusal`; whatever the race, the
// victim keeps its bytes, size and mode, and the thread has made links.
void expect_victim_untouched_by_racing_exports(const std::function<RunResult()>& export_once, int count,
                                               const std::filesystem::path& target, const std::filesystem::path& victim,
                                               const std::string& refusal);

}  // namespace qh::test
