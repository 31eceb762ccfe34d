#pragma once
// Project and user memory: short facts ("- key: value" lines) in two
// Markdown files a person can edit, the writer that merges new facts into
// them, and the index of both files and the newest tasks that plans see.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dot/task_records.h"

namespace qh {

inline constexpr size_t kProjectMemoryLines = 50;
inline constexpr size_t kUserMemoryLines = 30;
inline constexpr size_t kMemoryIndexBudget = 4000;
// The first line of a memory file made by `memory open`.
inline constexpr std::string_view kMemoryFileHeader = "# Memory (one fact per line, `- key: value`)\n";

// <root>/.quillhart/memory.md
std::filesystem::path project_memory_path(const std::filesystem::path& root);
// <data home>/memory.md
std::filesystem::path user_memory_path(const std::filesystem::path& data_home);

// The whole file; a missing one reads as empty; anything else fails with
// "could not read {}". A symbolic link is followed.
Result<std::string> memory_read_file(const std::filesystem::path& path);
// The fact lines, in file order, as (key, value).
std::vector<std::pair<std::string, std::string>> memory_parse_facts(std::string_view text);
// The project's recorded test command: the first fact keyed "tests",
// "test command", "test-command" or "test_command" (any case).
Result<std::optional<std::string>> memory_test_command(const std::filesystem::path& root);
// A key as the writer stores it: white-space runs made one blank, leading
// dashes removed, trimmed.
std::string memory_normalize_fact(std::string_view text);
// Whether the key decides what dot executes (test, run, command, script,
// build command, brain model and their spellings).
bool memory_key_is_executing(std::string_view key);

// Where a memory file may be written.
enum class MemoryTarget { Project, User };
// Merges facts into a memory file: a fact replaces the fact line of its key
// (keeping a pin), else is appended while the file has fewer than `limit`
// lines, else replaces the topmost unpinned fact line, else is dropped.
// Lines already there are never dropped. The file is replaced whole (its
// mode kept); project memory refuses a linked `.quillhart` or memory file.
// Returns the number of lines written.
Result<size_t> memory_write_facts(const std::filesystem::path& path, size_t limit, const std::vector<Fact>& facts,
                                  MemoryTarget target);
// Project memory (limit 50) when a root is given, else user memory (30).
Result<size_t> memory_write_fact(const std::filesystem::path& data_home,
                                 const std::optional<std::filesystem::path>& project, const std::vector<Fact>& facts);
// The facts a brain proposed after a task: at most three, executing keys
// dropped; nothing when its answer holds no fact list.
std::vector<Fact> fact_list_from_text(std::string_view text);

// The index: user memory, project memory, recent tasks, within 4000
// characters (recent tasks served first).
Result<std::string> memory_render_index(const std::filesystem::path& data_home,
                                        const std::optional<std::filesystem::path>& project,
                                        const std::vector<std::string>& recent);
// The same with the recent tasks read from the task log.
Result<std::string> memory_load_index(const std::filesystem::path& data_home,
                                      const std::optional<std::filesystem::path>& project);

// Held by this process's memory writer from its read of a file to its
// write, and by whatever must not come in between (the brain's memory guard
// while it checks and puts files back), so that neither undoes the other.
std::unique_lock<std::mutex> memory_writer_lock();

// Whether `bytes` are what this process's memory writer last wrote to
// `path` (by digest): a guard that puts memory back leaves such a file be.
bool memory_is_own_write(const std::filesystem::path& path, std::string_view bytes);

// Makes sure the memory file exists: a missing one (a dangling link's
// target included) is written with the header line; its directory and
// missing ancestors are made 0700. An existing file is left as it is.
Status memory_ensure_file(const std::filesystem::path& path);

// Refuses a project memory path whose `.quillhart` or memory file is a
// symbolic link, with "{} is a symlink; dot only writes inside the project".
Status memory_check_project_links(const std::filesystem::path& path);

}  // namespace qh
