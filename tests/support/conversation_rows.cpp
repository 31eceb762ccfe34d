/*
 * Sets up and inspects a task store for conversation tests. It creates the store directory, writes
 * conversation rows and answers through SQL in the shape the application leaves them, and reads a
 * row back. Each store helper opens a connection of its own for the call. LeasedWorker starts the
 * program under test in a process group of its own with three pipes, and the test keeps the write
 * end of standard input as the lease. wait_until and pid_in_file poll for conditions that another
 * process makes true.
 */
#include "support/conversation_rows.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/text.h"
#include "process_group/child_command.h"
#include "store/statement.h"
#include "task_store/task_store.h"
#include "support/status_checks.h"
#include "support/build_paths.h"

namespace qh::test {

namespace {

using json = nlohmann::json;

TaskStore open_store(const std::filesystem::path& dir) {
  auto store = task_store_open_at(dir);
  // Turns an open failure into an exception carrying the error's text.
  if (!store.ok()) throw std::runtime_error(store.error().to_string());
  return std::move(store).value();
}

// An unset optional becomes JSON null.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(); }


}  // namespace

std::string queued_record_json(const QueuedTurn& t) {
  json skills = json::array();
  // Each skill's name serves as both its id and its name. For example, {"lint", "/s/lint"} becomes
  // {"id":"lint","name":"lint","path":"/s/lint"}.
  for (const auto& [name, path] : t.skills) skills.push_back({{"id", name}, {"name", name}, {"path", path}});
  json revision = {{"taskId", "task-1"},
                   {"revisionId", "rev-1"},
                   {"version", 3},
                   {"createdAt", 1700000000000},
                   {"config",
                    {{"name", "Docs"}, {"agent", t.agent}, {"instructions", "Keep it short."}, {"files", t.files},
                     {"skills", skills}}}};
  // Unset carried members are null. Status, times, the empty items and pending lists, the null
  // error and the empty changes are fixed.
  json record = {{"id", t.id},          {"workspace", t.workspace.string()}, {"revision", revision},
                 {"request", t.request}, {"turn", t.turn},                 {"threadId", opt(t.thread_id)},
                 {"providerTurnId", nullptr}, {"status", "queued"},        {"createdAt", 1700000000000},
                 {"updatedAt", 1700000000000}, {"worktree", opt(t.worktree)}, {"branch", opt(t.branch)},
                 {"baseHead", opt(t.base_head)}, {"items", json::array()}, {"pending", json::array()},
                 {"error", nullptr},      {"changes", ""}};
  return record.dump();
}

std::filesystem::path make_store_dir(const std::filesystem::path& parent) {
  const auto dir = parent / "tasks";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // Opening the store once here, and dropping the connection, is what leaves the schema in the
  // directory.
  open_store(dir);
  return dir;
}

void queue_turn(const std::filesystem::path& store_dir, const QueuedTurn& t) {
  TaskStore store = open_store(store_dir);
  // A new id gets owner 'owner-1' and a queued, uncancelled row. An existing id has only its turn,
  // status, cancel flag, record and summary reset, while its workspace, owner and updated_at stay.
  // Parameter ?4 fills both record and summary.
  auto stmt = Statement::prepare(
      store.get(),
      "INSERT INTO conversations(id,workspace,turn,owner,status,cancelled,updated_at,record,summary) "
      "VALUES(?1,?2,?3,'owner-1','queued',0,1700000000000,?4,?4) "
      "ON CONFLICT(id) DO UPDATE SET turn=?3,status='queued',cancelled=0,record=?4,summary=?4");
  if (!stmt.ok()) throw std::runtime_error(stmt.error().to_string());
  must(stmt->bind_text(1, t.id));
  must(stmt->bind_text(2, t.workspace.string()));
  must(stmt->bind_int64(3, t.turn));
  must(stmt->bind_text(4, queued_record_json(t)));
  if (!stmt->run().ok()) throw std::runtime_error("insert failed");
}

void store_exec(const std::filesystem::path& store_dir, const std::string& sql) {
  TaskStore store = open_store(store_dir);
  char* err = nullptr;
  // sqlite3_exec allocates the message, so it is copied before sqlite3_free. A null message
  // becomes "?".
  if (sqlite3_exec(store.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

void store_answer(const std::filesystem::path& store_dir, const std::string& id, int64_t turn,
                  const std::string& request_id, const std::string& answer_json) {
  TaskStore store = open_store(store_dir);
  auto stmt = Statement::prepare(
      store.get(), "INSERT INTO conversation_answers(conversation_id,turn,request_id,answer) VALUES(?1,?2,?3,?4)");
  if (!stmt.ok()) throw std::runtime_error(stmt.error().to_string());
  must(stmt->bind_text(1, id));
  must(stmt->bind_int64(2, turn));
  must(stmt->bind_text(3, request_id));
  must(stmt->bind_text(4, answer_json));
  if (!stmt->run().ok()) throw std::runtime_error("answer insert failed");
}

void mark_cancelled(const std::filesystem::path& store_dir, const std::string& id) {
  // Sets only the flag; the row's status is left as it was.
  store_exec(store_dir, "UPDATE conversations SET cancelled=1 WHERE id='" + id + "'");
}

StoredRow read_row(const std::filesystem::path& store_dir, const std::string& id) {
  TaskStore store = open_store(store_dir);
  auto stmt = Statement::prepare(store.get(),
                                 "SELECT status,turn,updated_at,record,summary FROM conversations WHERE id=?1");
  if (!stmt.ok()) throw std::runtime_error(stmt.error().to_string());
  must(stmt->bind_text(1, id));
  auto row = stmt->step();
  // Throws both when stepping fails and when no row has that id.
  if (!row.ok() || !*row) throw std::runtime_error("no row");
  return StoredRow{stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2), stmt->column_text(3),
                   stmt->column_text(4)};
}

LeasedWorker::LeasedWorker(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& cwd)
    : child_(-1, UniqueFd(), UniqueFd(), UniqueFd()) {
  ChildCommand command(qh::test::quillhart_binary());
  // env_clear means only `env` reaches the worker.
  command.args(args).env_clear().current_dir(cwd);
  for (const auto& [k, v] : env) command.env_set(k, v);
  command.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  // A group of its own, so that a failing test can still end everything it started.
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = command.spawn();
  if (!spawned.ok()) throw std::runtime_error(spawned.error().to_string());
  child_ = std::move(spawned).value();
  // The stdin pipe is kept as the lease. Closing it is the worker's cue to stop.
  lease_ = child_.take_stdin();
  out_ = child_.take_stdout();
  err_ = child_.take_stderr();
  // Non-blocking reads let output() return what is buffered so far instead of waiting for the
  // worker to end.
  for (int fd : {out_.get(), err_.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

LeasedWorker::~LeasedWorker() {
  // The lease is closed first, then a worker not yet reaped has its whole group killed and reaped
  // at once.
  lease_.reset();
  if (!child_.reaped()) child_kill_group_and_reap(child_);
}

void LeasedWorker::close_lease() { lease_.reset(); }

// Polls try_wait every 10 ms until a status appears or `limit` passes, then reaps with wait(),
// throwing if that fails. For example, exit 3 returns 3 and a SIGKILL returns -1.
std::optional<int> LeasedWorker::wait(std::chrono::milliseconds limit) {
  std::optional<int> status;
  wait_until(
      [&] {
        auto s = child_.try_wait();
        if (s.ok() && *s) status = **s;
        return status.has_value();
      },
      limit);
  if (!status) return std::nullopt;
  if (auto reaped = child_.wait(); !reaped.ok()) throw std::runtime_error(reaped.error().to_string());
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Drains standard output and then standard error, so the text is not interleaved by time. A read
// stops on end of file or on nothing buffered, and each call returns only what earlier calls did
// not.
std::string LeasedWorker::output() {
  std::string text;
  char buf[4096];
  for (int fd : {out_.get(), err_.get()}) {
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// `done` is checked before the deadline, so even a zero limit checks once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<pid_t> pid_in_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // A line still being written has no line feed yet.
  if (!std::getline(in, line) || in.eof()) return std::nullopt;
  const auto pid = parse_i64_decimal(line);
  // For example, "1234\n" gives 1234, while "0\n", "-5\n" or text that is not a number gives
  // nothing.
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

}  // namespace qh::test
