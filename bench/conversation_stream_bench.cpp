// A 256 KiB agent message streamed to a conversation turn, through each
// transport, against the stand-in agent programs.
//
// Target: the message in 4,096 pieces takes at most 3 times the wall time of
// the same message in one piece, for each transport. Each benchmark runs
// both turns per iteration and reports their times and the ratio.

#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>

#include "conversations/codex_turn_loop.h"
#include "conversations/conversation_store.h"
#include "conversations/transport/acp.h"
#include "core/random.h"
#include "process_group/child_command.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Message size in bytes, passed to the child as STANDIN_MESSAGE_BYTES; with 4,096 deltas each
// piece is 262,144 / 4,096 = 64 bytes.
constexpr int kMessageBytes = 256 * 1024;

// A store with one conversation whose turn has started, removed afterwards.
struct StartedTurn {
  // Makes a fresh directory with worktree and tasks, opens the task store under tasks and inserts
  // the conversation at turn 1 in status "starting", with its JSON as both record and summary; any
  // failed bind or insert aborts, since no turn can run without that row.
  explicit StartedTurn(AgentKind agent) {
    root = fs::temp_directory_path() / ("quillhart-bench-" + uuid_v4());
    fs::create_directories(root / "worktree");
    fs::create_directories(root / "tasks");
    fs::permissions(root / "tasks", fs::perms::owner_all);
    store = std::move(task_store_open_at(root / "tasks")).value();
    conv.id = uuid_v4();
    conv.workspace = root.string();
    conv.revision.config.agent = agent;
    conv.turn = 1;
    conv.status = "starting";
    conv.worktree = (root / "worktree").string();
    auto record = std::move(conversation_to_json(conv)).value();
    auto insert = Statement::prepare(store.get(),
                                     "INSERT INTO conversations(id,workspace,turn,owner,status,updated_at,record,"
                                     "summary) VALUES(?1,'w',1,'o','starting',0,?2,?2)");
    if (!insert->bind_text(1, conv.id).ok() || !insert->bind_text(2, record).ok() || !insert->run().ok()) {
      std::abort();
    }
  }
  ~StartedTurn() { fs::remove_all(root); }

  fs::path root;
  TaskStore store;
  Conversation conv;
};

// Passes the child its scenario, the message size and how many deltas to split the message into.
void standin_env(ChildCommand& cmd, int deltas) {
  cmd.env_set("STANDIN_SCENARIO", "complete")
      .env_set("STANDIN_MESSAGE_BYTES", std::to_string(kMessageBytes))
      .env_set("STANDIN_DELTAS", std::to_string(deltas));
}

// Times one Codex turn from before the child command is built until the saved turn, so the child's
// start is included but the store setup is not; it aborts unless the loop and save succeed and the
// status ends "completed".
Clock::duration codex_turn(int deltas) {
  StartedTurn t(AgentKind::Codex);
  const auto start = Clock::now();
  ChildCommand cmd(CODEX_STANDIN);
  cmd.arg("app-server").arg("--stdio").current_dir(t.root / "worktree");
  standin_env(cmd, deltas);
  CodexTurnState state = std::move(codex_begin_turn(t.conv, "go")).value();
  TurnStoreContext context{t.store, t.conv.id, 1};
  // Nothing here sets stop, so the loop runs until the turn itself ends.
  std::atomic<bool> stop{false};
  Status r = codex_run_turn_loop(cmd, state, stop, context);
  if (r.ok()) r = conversation_save_turn(t.store, state.conversation);
  if (!r.ok() || state.conversation.status != "completed") std::abort();
  return Clock::now() - start;
}

// Same for ACP. The connection is closed whatever acp_start_turn or the loop returned, and before
// the save.
Clock::duration acp_turn(int deltas) {
  StartedTurn t(AgentKind::Claude);
  const auto start = Clock::now();
  ChildCommand cmd(ACP_STANDIN);
  standin_env(cmd, deltas);
  AcpConnection conn = std::move(acp_spawn_adapter(cmd, *t.conv.worktree)).value();
  TurnStoreContext context{t.store, t.conv.id, 1};
  std::atomic<bool> stop{false};
  Status r = acp_start_turn(conn, t.conv, "go");
  if (r.ok()) r = acp_run_turn_loop(conn, t.conv, stop, context);
  acp_connection_close(conn);
  if (r.ok()) r = conversation_save_turn(t.store, t.conv);
  if (!r.ok() || t.conv.status != "completed") std::abort();
  return Clock::now() - start;
}

// Each iteration runs a one-piece turn and then a 4,096-piece turn, summing wall time for each.
// The counters are the per-iteration means and their ratio: 40 ms and 100 ms give 2.5, within the
// target of 3.
void report_ratio(benchmark::State& state, Clock::duration (*turn)(int)) {
  // With SIGPIPE ignored, writing to a child that has exited fails with an error instead of ending
  // this process.
  std::signal(SIGPIPE, SIG_IGN);
  Clock::duration one{}, many{};
  for (auto _ : state) {
    one += turn(1);
    many += turn(4096);
  }
  const double one_ms = std::chrono::duration<double, std::milli>(one).count() / state.iterations();
  const double many_ms = std::chrono::duration<double, std::milli>(many).count() / state.iterations();
  state.counters["one_piece_ms"] = one_ms;
  state.counters["4096_pieces_ms"] = many_ms;
  state.counters["ratio"] = many_ms / one_ms;
}

void BM_CodexMessageInPieces(benchmark::State& state) { report_ratio(state, codex_turn); }
void BM_AcpMessageInPieces(benchmark::State& state) { report_ratio(state, acp_turn); }

// Wall time is used because most of each turn's work runs in child processes.
BENCHMARK(BM_CodexMessageInPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AcpMessageInPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qh

BENCHMARK_MAIN();
