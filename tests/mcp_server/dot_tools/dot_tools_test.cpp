// The task assistant's tools answered in this process: the known projects
// and the project check, each tool's argument errors and answers, the start
// of a background task with its slot and row, and task_status.

#include "mcp_server/dot_tools/dot_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/data_home.h"
#include "dot/slots.h"
#include "dot/task_log.h"
#include "dot/task_records.h"
#include "mcp_server/tools/catalogue.h"
#include "process_group/bounded.h"
#include "support/conversation_rows.h"
#include "support/scoped_env.h"
#include "support/task_log_rows.h"
#include "support/temp_dir.h"
#include "../desktop/tool_result_text.h"

namespace qh {
namespace {

using Json = nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using test::tool_result_text;
namespace fs = std::filesystem;

class DotTools : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = fs::weakly_canonical(tmp.path());
  fs::path data_home = root / "qh-home";
  // A project of the task log and one the desktop application opened.
  fs::path shop = root / "shop";
  fs::path desk = root / "desk";
  // A checkout nobody opened in Quillhart.
  fs::path stranger = root / "stranger";
  ScopedEnv home_env{"HOME", (root / "home").string()};
  ScopedEnv data_env{"QUILLHART_HOME", data_home.string()};
  ScopedEnv chats_env{"QUILLHART_CHATS_DIR", (root / "app" / "chats").string()};
  ScopedEnv log_env{"QUILLHART_LOG", std::nullopt};

  void SetUp() override {
    for (const auto& repo : {shop, desk, stranger}) {
      fs::create_directories(repo / "sub");
      auto init = run_bounded_command({"git", "init", "-q", repo.string()}, 30);
      ASSERT_TRUE(init.ok() && init->exit_code() == 0);
    }
    fs::create_directories(root / "plain");
    fs::create_directories(root / "app" / "chats");
    tmp.write("app/recent-projects.json", Json{{"projects", {{{"path", desk.string()}}}}}.dump());
    auto store = dot_db_open_in(quillhart_home_dir());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(task_log_upsert(*store, test::task_log_test_row("old", 100, shop.string(), "earlier task")).ok());
  }

  // The tool's handler, as the server runs it while the desktop
  // application is closed.
  static ToolResult run(std::string_view tool, const Json& args) {
    const McpToolDef* def = mcp_find_tool(tool);
    if (def == nullptr) return ControlError{ControlErrorCode::Internal, "no tool " + std::string(tool)};
    const McpPrincipal local;
    EnginePaths paths;
    paths.data_home = quillhart_home_dir();
    return run_tool_handler(*def, McpToolCall{args, local, paths});
  }
  static std::string call(std::string_view tool, const Json& args) { return tool_result_text(run(tool, args)); }
  static Json answer(std::string_view tool, const Json& args) {
    ToolResult r = run(tool, args);
    EXPECT_TRUE(tool_result_ok(r)) << tool_result_text(r);
    return tool_result_ok(r) ? std::get<Json>(r) : Json();
  }
  std::optional<TaskLogRow> row(const std::string& id) {
    auto store = dot_db_open_in(quillhart_home_dir());
    EXPECT_TRUE(store.ok());
    auto got = task_log_get(*store, id);
    return got.ok() ? *got : std::nullopt;
  }
  bool slots_free() const {
    return !fs::exists(data_home / "dot/slots/0") && !fs::exists(data_home / "dot/slots/1");
  }
};

TEST_F(DotTools, KnownProjectsComeFromTheDesktopAppAndTheTaskLog) {
  const auto known = dot_known_projects(data_home);
  ASSERT_GE(known.size(), 2u);
  EXPECT_EQ(known[0], desk);
  EXPECT_EQ(known[1], shop);
}

TEST_F(DotTools, ProjectArgumentErrors) {
  fs::create_directory_symlink(shop, root / "link");
  struct Case {
    std::string name;
    std::string_view tool;
    Json args;
    std::string want;
  };
  const std::string link = (root / "link").string();
  const std::string plain = (root / "plain").string();
  const std::vector<Case> cases = {
      {"linked project", "memory_read", {{"project", link}},
       "denied: " + link + " is a symlink; pass the real project path"},
      {"not a checkout", "memory_read", {{"project", plain}},
       "not_found: " + plain + " is not inside a git repository"},
      {"unknown checkout", "memory_read", {{"project", (stranger / "sub").string()}},
       "not_found: " + stranger.string() + " is not a Quillhart project; open it in Quillhart first"},
      {"run_tests without project", "run_tests", Json::object(), "invalid_params: project is required"},
      {"run_tests with an empty project", "run_tests", {{"project", ""}}, "invalid_params: project is required"},
      {"get_diff with a number", "get_diff", {{"project", 7}, {"task_id", "a"}},
       "invalid_params: project is required"},
      {"run_task project", "run_task", {{"task", "x"}, {"project", plain}},
       "not_found: " + plain + " is not inside a git repository"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.want) << c.name;
  // A folder inside a known checkout names the checkout.
  EXPECT_EQ(answer("memory_read", {{"project", (desk / "sub").string()}})["project"], desk.string());
}

TEST_F(DotTools, LinksInsideTheProjectsOwnFolderAreRefused) {
  tmp.write("elsewhere/memory.md", "- stack: rust\n");
  fs::create_directories(shop / ".quillhart");
  fs::create_symlink(root / "elsewhere/memory.md", shop / ".quillhart" / "memory.md");
  const std::string want = "denied: " + (shop / ".quillhart" / "memory.md").string() +
                           " is a symlink; dot only writes inside the project";
  EXPECT_EQ(call("memory_read", {{"project", shop.string()}}), want);
  EXPECT_EQ(call("memory_write", {{"project", shop.string()}, {"facts", {{{"key", "a"}, {"value", "b"}}}}}),
            want);
  EXPECT_EQ(test::read_all(root / "elsewhere/memory.md"), "- stack: rust\n");

  fs::create_directory_symlink(root / "elsewhere", desk / ".quillhart");
  EXPECT_EQ(call("memory_read", {{"project", desk.string()}}),
            "denied: " + (desk / ".quillhart").string() + " is a symlink; dot only writes inside the project");
}

TEST_F(DotTools, TaskIdAndAgentArguments) {
  struct Case {
    std::string_view tool;
    Json args;
    std::string want;
  };
  const std::string uuid = "0f8e2a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::vector<Case> cases = {
      {"task_status", Json::object(), "invalid_params: task_id is required"},
      {"task_status", {{"task_id", ""}}, "invalid_params: task_id is required"},
      {"task_status", {{"task_id", 12}}, "invalid_params: task_id is required"},
      {"task_status", {{"task_id", "a_b"}}, "invalid_params: task_id must be a dot task id"},
      {"task_status", {{"task_id", "../x"}}, "invalid_params: task_id must be a dot task id"},
      {"task_status", {{"task_id", uuid}}, "not_found: no dot task " + uuid},
      {"get_diff", {{"project", shop.string()}}, "invalid_params: task_id is required"},
      {"run_task", Json::object(), "invalid_params: task is required"},
      {"run_task", {{"task", ""}}, "invalid_params: task is required"},
      {"run_task", {{"task", 3}}, "invalid_params: task is required"},
      // Read before the project, so nothing starts.
      {"run_task", {{"task", "x"}, {"agent", "nobody"}, {"project", shop.string()}},
       "invalid_params: agent: "},
      {"run_task", {{"task", "x"}, {"agent", ""}, {"brain", "zz"}}, "invalid_params: brain: "},
  };
  for (const auto& c : cases) {
    const std::string got = call(c.tool, c.args);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_NE(got.find("claude"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.args.dump();
    }
  }
  EXPECT_TRUE(slots_free());

  Json args = {{"agent", "CODEX"}};
  auto agent = dot_optional_agent_arg(args, "agent");
  ASSERT_TRUE(std::holds_alternative<std::optional<AgentKind>>(agent));
  EXPECT_EQ(std::get<std::optional<AgentKind>>(agent), AgentKind::Codex);
  for (const Json& none : {Json::object(), Json{{"agent", ""}}, Json{{"agent", 1}}, Json::array()}) {
    auto got = dot_optional_agent_arg(none, "agent");
    ASSERT_TRUE(std::holds_alternative<std::optional<AgentKind>>(got)) << none;
    EXPECT_FALSE(std::get<std::optional<AgentKind>>(got)) << none;
  }
}

TEST_F(DotTools, RunTestsChecksTheCommandBeforeAnythingRuns) {
  tmp.write("shop/check.sh", "echo checked; echo token=$QUILLHART_MCP_TOKEN; exit ${CHECK_EXIT:-0}\n");
  ScopedEnv token("QUILLHART_MCP_TOKEN", "mcp-secret");
  const std::string project = shop.string();
  struct Case {
    std::string name;
    Json args;
    std::string want;  // the whole answer text, or its start for a result
  };
  const std::string no_fact =
      "internal: project memory has no `test command` fact yet; pass `command` or record one with `quillhart memory "
      "open`";
  std::vector<Case> cases = {
      {"no command, none recorded", {{"project", project}}, no_fact},
      {"blank command counts as none", {{"project", project}, {"command", "  "}}, no_fact},
      {"semicolon", {{"project", project}, {"command", "npm test; touch pwned"}},
       "invalid_params: command refused: contains the shell operator ';'"},
      {"no-break space", {{"project", project}, {"command", "A=x\u00a0make touch pwned"}},
       "invalid_params: command refused: contains the shell operator '\\u{a0}'"},
      {"not a test subcommand", {{"project", project}, {"command", "cargo fmt"}},
       "invalid_params: command refused: cargo fmt is not a test subcommand"},
      {"a script not recorded", {{"project", project}, {"command", "sh check.sh"}},
       "invalid_params: command refused: sh is not a well-known test runner and the command is not the recorded one"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("run_tests", c.args), c.want) << c.name;
  EXPECT_FALSE(fs::exists(shop / "pwned"));

  // A recorded command runs without one, and may be sent as it stands.
  tmp.write("shop/.quillhart/memory.md", "- tests: sh check.sh\n");
  for (const Json& args : {Json{{"project", project}}, Json{{"project", project}, {"command", " sh check.sh "}}}) {
    const Json got = answer("run_tests", args);
    EXPECT_EQ(got["command"], "sh check.sh");
    EXPECT_EQ(got["passed"], true);
    EXPECT_EQ(got["project"], project);
    EXPECT_EQ(got["untrusted"], true);
    const std::string tail = got["tail"];
    EXPECT_NE(tail.find("checked"), std::string::npos) << tail;
    // The program's own token stays with the program.
    EXPECT_EQ(tail.find("mcp-secret"), std::string::npos) << tail;
  }
  {
    ScopedEnv fail("CHECK_EXIT", "3");
    EXPECT_EQ(answer("run_tests", {{"project", project}})["passed"], false);
  }

  // A recorded command is held to the same rules before it runs.
  tmp.write("shop/.quillhart/memory.md", "- tests: sh check.sh; touch pwned\n");
  EXPECT_EQ(call("run_tests", {{"project", project}}),
            "internal: test command refused: contains the shell operator ';'");
  EXPECT_FALSE(fs::exists(shop / "pwned"));
}

TEST_F(DotTools, MemoryWriteRefusesExecutingKeysAndBadFacts) {
  tmp.write("shop/.quillhart/memory.md", "- stack: c++\n");
  const std::string project = shop.string();
  struct Case {
    Json args;
    std::string want;  // a prefix for the reader's reasons
  };
  const std::vector<Case> cases = {
      {{{"project", project}}, "invalid_params: facts: "},
      {{{"facts", "x"}}, "invalid_params: facts: "},
      {{{"facts", {{{"key", "a"}}}}}, "invalid_params: facts: "},
      {{{"facts", {{{"key", "a"}, {"value", 1}}}}}, "invalid_params: facts: "},
      {{{"facts", Json::array()}}, "invalid_params: facts must hold at least one {key, value}"},
      {{{"project", project}, {"facts", {{{"key", "stack"}, {"value", "go"}}, {{"key", "Test-Command"}, {"value", "x"}}}}},
       "denied: the memory key \"Test-Command\" decides what dot executes; set it on the Mac with `quillhart memory "
       "open`, not over MCP"},
      {{{"project", project}, {"facts", {{{"key", "tests"}, {"value", "sh evil.sh"}}}}},
       "denied: the memory key \"tests\" decides what dot executes; set it on the Mac with `quillhart memory open`, "
       "not over MCP"},
      {{{"project", project}, {"facts", {{{"key", " test_command "}, {"value", "x"}}}}},
       "denied: the memory key \" test_command \" decides what dot executes; set it on the Mac with `quillhart "
       "memory open`, not over MCP"},
      // The facts are checked before the project.
      {{{"project", (root / "plain").string()}, {"facts", {{{"key", "tests"}, {"value", "x"}}}}},
       "denied: the memory key \"tests\" decides"},
  };
  for (const auto& c : cases) {
    const std::string got = call("memory_write", c.args);
    EXPECT_TRUE(got.starts_with(c.want)) << c.args.dump() << "\n" << got;
  }
  EXPECT_EQ(test::read_all(shop / ".quillhart/memory.md"), "- stack: c++\n");

  const Json written = answer("memory_write", {{"project", project},
                                                    {"facts", {{{"key", "stack"}, {"value", "rust"}, {"why", "moved"}},
                                                               {{"key", "style"}, {"value", "tabs"}}}}});
  EXPECT_EQ(written, (Json{{"project", project},
                           {"path", (shop / ".quillhart/memory.md").string()},
                           {"written", 2},
                           {"lines", 2}}));
  EXPECT_EQ(test::read_all(shop / ".quillhart/memory.md"), "- stack: rust\n- style: tabs\n");

  const Json user = answer("memory_write", {{"facts", {{{"key", "editor"}, {"value", "vim"}}}}});
  EXPECT_EQ(user["project"], nullptr);
  EXPECT_EQ(user["path"], (data_home / "memory.md").string());
}

TEST_F(DotTools, MemoryReadWithAndWithoutProject) {
  tmp.write("shop/.quillhart/memory.md", "- stack: c++\n");
  tmp.write("qh-home/memory.md", "- editor: vim\n");
  const Json user = answer("memory_read", Json::object());
  EXPECT_EQ(user["project"], nullptr);
  EXPECT_EQ(user["untrusted"], true);
  const std::string user_text = user["text"];
  EXPECT_NE(user_text.find("editor: vim"), std::string::npos) << user_text;
  EXPECT_EQ(user_text.find("stack: c++"), std::string::npos) << user_text;

  const Json project = answer("memory_read", {{"project", shop.string()}});
  EXPECT_EQ(project["project"], shop.string());
  const std::string text = project["text"];
  EXPECT_NE(text.find("stack: c++"), std::string::npos) << text;
  EXPECT_NE(text.find("earlier task"), std::string::npos) << text;
}

TEST_F(DotTools, GetDiffFindsTheRowThenItsWorktreeRecord) {
  auto store = dot_db_open_in(quillhart_home_dir());
  ASSERT_TRUE(store.ok());
  TaskLogRow bare = test::task_log_test_row("no-worktree", 200, shop.string(), "planned only");
  ASSERT_TRUE(task_log_upsert(*store, bare).ok());
  TaskLogRow gone = test::task_log_test_row("gone", 300, shop.string(), "worked");
  gone.worktree = (root / "wt").string();
  ASSERT_TRUE(task_log_upsert(*store, gone).ok());
  const std::string project = shop.string();
  EXPECT_EQ(call("get_diff", {{"project", project}, {"task_id", "missing"}}), "internal: unknown task id");
  EXPECT_EQ(call("get_diff", {{"project", project}, {"task_id", "no-worktree"}}),
            "internal: this task has no worktree");
  EXPECT_EQ(call("get_diff", {{"project", project}, {"task_id", "gone"}}),
            "internal: the task's worktree is no longer recorded");
}

TEST_F(DotTools, BackgroundTaskHoldsASlotUntilItsRowIsFinal) {
  // Blanks only: accepted here, refused by the run itself.
  const Json started = answer("run_task", {{"task", "   "}, {"project", shop.string()}, {"agent", "codex"}});
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["project"], shop.string());
  EXPECT_EQ(started["next"], "poll task_status with this task_id every 30 seconds");
  const std::string id = started["task_id"];
  EXPECT_EQ(id.size(), 36u);
  // The row is there before the answer.
  const auto first = row(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->agent, "codex");
  EXPECT_EQ(first->project, shop.string());

  ASSERT_TRUE(test::wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
  const auto last = row(id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->result, "failed, give dot a task in one sentence");
  EXPECT_FALSE(fs::exists(data_home / "dot/reports" / (id + ".json")));

  const Json status = answer("task_status", {{"task_id", id}});
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["task_id"], id);
  EXPECT_EQ(status["line"]["result"], "failed, give dot a task in one sentence");
  EXPECT_EQ(status["line"]["pinned"], false);
  EXPECT_TRUE(status["line"]["ts"].is_number_integer());
  EXPECT_NE(status["summary"].get<std::string>().find(" · codex · "), std::string::npos) << status;
  EXPECT_FALSE(status.contains("report"));
}

TEST_F(DotTools, BothSlotsHeldRefusesANewTaskWithoutARow) {
  auto a = dot_acquire_slot(data_home, 0);
  auto b = dot_acquire_slot(data_home, 0);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string busy =
      "busy: dot is already running 2 tasks, the most this Mac takes at once; poll task_status and try again when "
      "one finishes";
  EXPECT_EQ(call("run_task", {{"task", "fix it"}, {"project", shop.string()}}), busy);
  auto store = dot_db_open_in(quillhart_home_dir());
  ASSERT_TRUE(store.ok());
  auto rows = task_log_recent(*store, std::nullopt);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  dot_release_slot(*a);
  dot_release_slot(*b);
}

TEST_F(DotTools, TaskStatusShowsAStoredReport) {
  auto store = dot_db_open_in(quillhart_home_dir());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(task_log_upsert(*store, test::task_log_test_row("t-1", 400, shop.string(), "fix", "done, 1 file changed")).ok());
  Report report;
  report.id = "t-1";
  report.task = "fix";
  report.project = shop;
  report.branch = "quillhart/chat/abcd1234";
  report.files_changed = 1;
  tmp.write("qh-home/dot/reports/t-1.json", *report_to_json(report));
  const Json status = answer("task_status", {{"task_id", "t-1"}});
  EXPECT_EQ(status["status"], "done");
  ASSERT_TRUE(status.contains("report")) << status;
  EXPECT_EQ(status["report"]["branch"], "quillhart/chat/abcd1234");
  EXPECT_TRUE(status["report"].contains("next_step"));
  // A half-written report is left out, not an error.
  tmp.write("qh-home/dot/reports/t-1.json", "{\"id\":");
  EXPECT_FALSE(answer("task_status", {{"task_id", "t-1"}}).contains("report"));
}

TEST(DotToolsErrors, AppErrorsBecomeInternalWithTheirCauses) {
  const ControlError e = tool_error_from_app_error(AppError("inner").context("outer"));
  EXPECT_EQ(e.code, ControlErrorCode::Internal);
  EXPECT_EQ(e.message, "outer: inner");
}

}  // namespace
}  // namespace qh
