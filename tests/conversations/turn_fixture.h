#pragma once
// A stored conversation whose turn has started, for driving a transport
// loop against a stand-in agent program.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "conversations/conversation_store.h"
#include "conversations/transport/agent_process.h"
#include "support/conversation_rows.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh::test {

class TurnFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A stand-in that exits must not take the test with it.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = make_store_dir(tmp_.path());
    worktree_ = std::filesystem::canonical(tmp_.path()) / "worktree";
    std::filesystem::create_directories(worktree_);
    QueuedTurn t;
    t.workspace = tmp_.path();
    t.agent = agent();
    t.worktree = worktree_.string();
    queue_turn(dir_, t);
    store_ = std::move(task_store_open_at(dir_)).value();
    conv_ = std::move(conversation_load(store_, t.id)).value();
    conv_.status = "starting";
    context_.emplace(TurnStoreContext{store_, conv_.id, conv_.turn});
  }
  virtual const char* agent() const = 0;

  std::string log_path() const { return (tmp_.path() / "standin.log").string(); }
  std::string standin_log() const {
    std::ifstream in(log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  StoredRow row() const { return read_row(dir_, conv_.id); }
  // The stand-in's grandchild, named in `pid_file`, ended with its group.
  static void expect_gone(const std::filesystem::path& pid_file) {
    const auto pid = pid_in_file(pid_file);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(eventually_gone(*pid));
  }

  TempDir tmp_;
  std::filesystem::path dir_;
  std::filesystem::path worktree_;
  TaskStore store_;
  Conversation conv_;
  std::optional<TurnStoreContext> context_;
  std::atomic<bool> stop_{false};
};

// A clock that runs `offset` ahead of the real one; tests move it forward
// when the turn reaches a point they wait for.
struct JumpingClock {
  std::chrono::milliseconds offset{0};
  std::function<void()> on_tick;
  TurnClock clock() {
    return TurnClock{[this] {
      if (on_tick) on_tick();
      return std::chrono::steady_clock::now() + offset;
    }};
  }
};

}  // namespace qh::test
