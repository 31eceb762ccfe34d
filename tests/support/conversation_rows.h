#pragma once
// Plays the desktop application and the scheduler for conversation tests:
// a task store with conversation rows queued as the application queues
// them, answers, cancellation marks, and the worker process started with a
// lease pipe on its standard input.

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process_group/child_process.h"
#include "process_group/proc_scan.h"

namespace qh::test {

// A queued turn as the application writes it.
struct QueuedTurn {
  std::string id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  std::filesystem::path workspace;
  std::string agent = "codex";
  int64_t turn = 1;
  std::string request = "Fix the README";
  // Members of a later turn carried from the earlier one.
  std::optional<std::string> thread_id;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> base_head;
  std::vector<std::string> files;
  // Skills: name and path.
  std::vector<std::pair<std::string, std::string>> skills;
};

// The record JSON of a queued turn.
std::string queued_record_json(const QueuedTurn& t);

// A private store directory (mode 0700) with its schema.
std::filesystem::path make_store_dir(const std::filesystem::path& parent);

// Inserts the row, or requeues it as the application does for a new turn.
void queue_turn(const std::filesystem::path& store_dir, const QueuedTurn& t);
void store_answer(const std::filesystem::path& store_dir, const std::string& id, int64_t turn,
                  const std::string& request_id, const std::string& answer_json);
void mark_cancelled(const std::filesystem::path& store_dir, const std::string& id);
void store_exec(const std::filesystem::path& store_dir, const std::string& sql);

// The row as stored: its columns and its record text.
struct StoredRow {
  std::string status;
  int64_t turn = 0;
  int64_t updated_at = 0;
  std::string record;
  std::string summary;
};
StoredRow read_row(const std::filesystem::path& store_dir, const std::string& id);

// The worker process, its standard input a pipe held by the test.
class LeasedWorker {
 public:
  LeasedWorker(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& cwd);
  ~LeasedWorker();
  LeasedWorker(const LeasedWorker&) = delete;
  LeasedWorker& operator=(const LeasedWorker&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Closes the lease pipe, as the scheduler does to stop the worker.
  void close_lease();
  // The exit code once the worker ended within `limit` (-1 after a signal),
  // or nothing when it is still running then.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // What it printed on standard output and standard error.
  std::string output();

 private:
  ChildProcess child_;
  UniqueFd lease_;
  UniqueFd out_;
  UniqueFd err_;
};

// Waits (at most `limit`) until `done` holds, checking every 10 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);


// The process id a stand-in wrote to `file` (one line), once it is there.
std::optional<pid_t> pid_in_file(const std::filesystem::path& file);

}  // namespace qh::test
