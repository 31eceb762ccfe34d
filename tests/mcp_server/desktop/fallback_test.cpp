// The local answers of the desktop tools while the application is closed:
// projects, chats and transcripts from fixture chat files; automations over
// a real task store; handoffs and receipts.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_home.h"
#include "core/text.h"
#include "handoff/ledger.h"
#include "mcp_server/desktop/bridge.h"
#include "mcp_server/desktop/fallback.h"
#include "mcp_server/receipts/receipts.h"
#include "mcp_server/tools/catalogue.h"
#include "platform/platform.h"
#include "support/automation_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tool_result_text.h"
#include "task_store/task_store.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

class DesktopFallback : public ::testing::Test {
 protected:
  DesktopFallback()
      : home_env_("QUILLHART_HOME", (tmp_ / "home").string()),
        chats_env_("QUILLHART_CHATS_DIR", (tmp_ / "app" / "chats").string()) {
    bridge_ = desktop_bridge_for(tmp_ / "home", std::nullopt);
  }

  std::filesystem::path chats() const { return tmp_ / "app" / "chats"; }

  void chat(const std::string& file, const Json& value) { tmp_.write("app/chats/" + file, value.dump()); }

  ToolResult call(std::string_view tool, const Json& args) {
    return bridge_.answer_locally(McpPrincipal{}, *mcp_find_tool(tool), args);
  }

  std::vector<std::string> chat_ids(const Json& args) {
    std::vector<std::string> ids;
    const ToolResult r = call("list_chats", args);
    if (!tool_result_ok(r)) return {tool_result_text(r)};
    for (const auto& c : std::get<Json>(r)["chats"]) ids.push_back(c["id"]);
    return ids;
  }

  TempDir tmp_;
  ScopedEnv home_env_;
  ScopedEnv chats_env_;
  DesktopBridge bridge_;
};

TEST_F(DesktopFallback, ChatsDirectoryDefaultsToTheApplicationsFolder) {
  ScopedEnv empty("QUILLHART_CHATS_DIR", "");
  ScopedEnv home("HOME", (tmp_ / "h").string());
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(desktop_chats_dir(), platform::desktop_app_data_dir() / "chats");
  EXPECT_EQ(platform::desktop_app_data_dir(), tmp_ / "h" / ".local" / "share" / platform::kDesktopAppBundleId);
  ScopedEnv xdg_set("XDG_DATA_HOME", (tmp_ / "x").string());
  EXPECT_EQ(desktop_chats_dir(), tmp_ / "x" / platform::kDesktopAppBundleId / "chats");
}

TEST_F(DesktopFallback, ListingOrderFiltersAndLimits) {
  chat("a.json", {{"id", "a"}, {"updatedAt", 5}, {"projectPath", "/p"}});
  chat("b.json", {{"id", "b"}, {"updatedAt", 9}, {"limit", Json::object()}});
  chat("c.json", {{"id", "c"}, {"updatedAt", 5.5}, {"projectPath", "/q"}});
  chat(".json", {{"id", "hidden"}, {"updatedAt", 99}});
  chat("d.txt", {{"id", "d"}});
  chat("e.json", {{"title", "no id"}});
  tmp_.write("app/chats/f.json", "{not json");
  tmp_.write("app/chats/g.json", "\xff\xfe");
  std::filesystem::create_directories(chats() / "dir.json");
  ASSERT_EQ(::mkfifo((chats() / "fifo.json").c_str(), 0600), 0);

  EXPECT_EQ(chat_ids(Json::object()), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(chat_ids({{"project", "/q"}}), std::vector<std::string>{"c"});
  EXPECT_EQ(chat_ids({{"project", ""}}), std::vector<std::string>{"b"});
  EXPECT_EQ(chat_ids({{"status", "limited"}}), std::vector<std::string>{"b"});
  EXPECT_EQ(chat_ids({{"status", "running"}}), std::vector<std::string>{});
  EXPECT_EQ(chat_ids({{"limit", 0}}), std::vector<std::string>{"b"});

  const Json listed = std::get<Json>(call("list_chats", Json::object()));
  EXPECT_EQ(listed["desktop"], false);
  EXPECT_EQ(listed["chats"][0], Json::parse(R"({"agent":"","createdAt":0,"id":"b","items":0,"lastItem":null,
    "limited":true,"mode":"","model":"","project":"","sessionId":null,"status":"limited","title":"","updatedAt":9})"));
}

TEST_F(DesktopFallback, LimitIsClamped) {
  for (int i = 0; i < 205; ++i) chat("c" + std::to_string(i) + ".json", {{"id", "c" + std::to_string(i)}});
  const std::vector<std::pair<Json, size_t>> cases = {
      {Json{{"limit", 0}}, 1}, {Json{{"limit", 500}}, 200}, {Json{{"limit", "10"}}, 20}, {Json{{"limit", 7}}, 7},
      {Json{{"limit", -3}}, 20}, {Json::object(), 20}};
  for (const auto& [args, count] : cases) EXPECT_EQ(chat_ids(args).size(), count) << args.dump();
}

TEST_F(DesktopFallback, ProjectsFromRecentFileAndChats) {
  tmp_.write("app/recent-projects.json",
             Json{{"projects", {{{"path", "/p"}}, {{"path", "/p"}}, {{"nope", 1}}, {{"path", "/"}},
                               {{"path", (tmp_ / "gone").string()}}}}}
                 .dump());
  chat("a.json", {{"id", "a"}, {"projectPath", "/p"}, {"updatedAt", 1}});
  chat("b.json", {{"id", "b"}, {"projectPath", (tmp_ / "app").string() + "/"}, {"updatedAt", 2}});
  const Json projects = std::get<Json>(call("list_projects", Json::object()));
  EXPECT_EQ(projects["desktop"], false);
  std::vector<std::string> paths;
  for (const auto& p : projects["projects"]) paths.push_back(p["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/p", "/p", "/", (tmp_ / "gone").string(), (tmp_ / "app").string() + "/"}));
  EXPECT_EQ(projects["projects"][2], Json::parse(R"({"available":true,"name":"","path":"/"})"));
  EXPECT_EQ(projects["projects"][3]["available"], false);
  EXPECT_EQ(projects["projects"][4]["name"], "app");
  EXPECT_EQ(projects["projects"][4]["available"], true);

  tmp_.write("app/recent-projects.json", "not json");
  EXPECT_EQ(std::get<Json>(desktop_list_recent_projects()).size(), 2u);
}

TEST_F(DesktopFallback, SingleChatErrors) {
  tmp_.write("app/chats/bad.json", "{oops");
  tmp_.write("app/chats/noid.json", R"({"title":"x"})");
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "invalid_params: chat_id is required"},
      {Json{{"chat_id", ""}}, "invalid_params: chat_id is required"},
      {Json{{"chat_id", 5}}, "invalid_params: chat_id is required"},
      {Json{{"chat_id", "../x"}}, "invalid_params: invalid chat id"},
      {Json{{"chat_id", "a.b"}}, "invalid_params: invalid chat id"},
      {Json{{"chat_id", "missing"}}, "not_found: no chat missing"},
      {Json{{"chat_id", "bad"}}, "not_found: no chat bad"},
      {Json{{"chat_id", "noid"}}, "internal: chat file has no id"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(tool_result_text(call("chat_status", args)), expected) << args;
  // get_transcript needs no id in the file.
  EXPECT_EQ(tool_result_text(call("get_transcript", {{"chat_id", "noid"}})),
            R"({"chat_id":null,"messages":[],"untrusted":true})");
}

TEST_F(DesktopFallback, LargeChatsAreListedOutButStillReadable) {
  Json big{{"id", "big"},
           {"limit", Json::object()},
           {"padding", std::string(17u << 20, ' ')},
           {"items", {{{"kind", "user"}, {"text", std::string(40000, 'a')}}}}};
  chat("big.json", big);
  EXPECT_EQ(chat_ids(Json::object()), std::vector<std::string>{});
  const Json status = std::get<Json>(call("chat_status", {{"chat_id", "big"}}));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["status"], "limited");
  EXPECT_EQ(status["pendingApproval"], nullptr);
  EXPECT_EQ(status["lastItem"], "user");
  const Json transcript = std::get<Json>(call("get_transcript", {{"chat_id", "big"}}));
  EXPECT_EQ(transcript["messages"][0]["text"].get<std::string>().size(), 32768 + kTruncationMarker.size());
}

TEST_F(DesktopFallback, TranscriptRolesTailAndBudget) {
  chat("t.json", {{"id", "t"},
                  {"items",
                   {{{"kind", "user"}, {"text", "hi"}},
                    {{"kind", "reasoning"}, {"text", "hmm"}},
                    {{"kind", "text"}, {"text", "token ghp_0123456789abcdef0123456789abcdef0123"}},
                    {{"kind", "tool"}, {"label", "Bash"}, {"detail", "ls"}},
                    {{"kind", "tool"}},
                    {{"text", "no kind"}}}}});
  const Json t = std::get<Json>(call("get_transcript", {{"chat_id", "t"}}));
  ASSERT_EQ(t["messages"].size(), 4u);
  EXPECT_EQ(t["chat_id"], "t");
  EXPECT_EQ(t["messages"][0], Json::parse(R"({"role":"user","text":"hi"})"));
  EXPECT_EQ(t["messages"][1]["role"], "assistant");
  EXPECT_EQ(t["messages"][1]["text"].get<std::string>().find("ghp_0123"), std::string::npos);
  EXPECT_EQ(t["messages"][2], Json::parse(R"({"role":"tool","text":"Bash ls"})"));
  EXPECT_EQ(t["messages"][3], Json::parse(R"({"role":"tool","text":" "})"));
  EXPECT_EQ(std::get<Json>(call("get_transcript", {{"chat_id", "t"}, {"tail", 0}}))["messages"].size(), 1u);

  const std::string hundred(100, 'm');
  chat("u.json", {{"id", "u"},
                  {"items",
                   {{{"kind", "user"}, {"text", "a" + hundred.substr(1)}},
                    {{"kind", "note"}, {"text", hundred}},
                    {{"kind", "error"}, {"text", hundred}}}}});
  const Json expected_oldest = "a" + hundred.substr(1, 55) + std::string(kTruncationMarker);
  for (const Json& budget : {Json(0), Json(100), Json(256), Json("9")}) {
    const Json u = std::get<Json>(call("get_transcript", {{"chat_id", "u"}, {"max_bytes", budget}}));
    if (budget == "9") {  // not an integer: the default budget keeps everything
      EXPECT_EQ(u["messages"][0]["text"].get<std::string>().size(), 100u);
      continue;
    }
    EXPECT_EQ(u["messages"][0]["text"], expected_oldest) << budget;
    EXPECT_EQ(u["messages"][1]["text"], hundred);
    EXPECT_EQ(u["messages"][2]["text"], hundred);
  }
  const std::vector<Json> spent = transcript_messages(
      Json{{"items", {{{"kind", "user"}, {"text", "é"}}, {{"kind", "user"}, {"text", ""}}, {{"kind", "user"}, {"text", "abc"}}}}}, 20, 2);
  EXPECT_EQ(spent[0]["text"], std::string(kTruncationMarker));
  EXPECT_EQ(spent[1]["text"], "");
  EXPECT_EQ(spent[2]["text"], "ab" + std::string(kTruncationMarker));
}

class DesktopFallbackStore : public DesktopFallback {
 protected:
  DesktopFallbackStore() {
    std::filesystem::create_directories(project_);
    store_dir_ = task_store_open(quillhart_home_dir()).value();
  }
  std::filesystem::path project_ = tmp_ / "proj";
  std::filesystem::path store_dir_;
};

TEST_F(DesktopFallbackStore, ProjectArgumentChecks) {
  tmp_.write("file", "x");
  const std::string gone = (tmp_ / "gone").string();
  const std::string file = (tmp_ / "file").string();
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"list_automations", Json::object(), "invalid_params: project is required"},
      {"list_automations", {{"project", ""}}, "invalid_params: project is required"},
      {"list_automations", {{"project", gone}}, "not_found: " + gone + " is not a folder"},
      {"list_automations", {{"project", file}}, "not_found: " + file + " is not a folder"},
      {"start_automation", Json::object(), "invalid_params: project is required"},
      {"start_automation", {{"project", project_.string()}}, "invalid_params: automation_id is required"},
      {"cancel_automation_run", {{"project", project_.string()}, {"run_id", ""}}, "invalid_params: run_id is required"},
      {"list_automations", {{"project", project_.string()}}, R"({"automations":[],"runs":[]})"},
  };
  for (const auto& [tool, args, expected] : cases) EXPECT_EQ(tool_result_text(call(tool, args)), expected) << tool << args;
}

TEST_F(DesktopFallbackStore, StartNeedsARunningSchedulerAndCancelAnswersTheSame) {
  TaskStore store = open_test_store(store_dir_);
  const Automation automation = command_automation(project_, "/bin/true");
  store_automation(store, automation);
  const AutomationRun run = queued_run(automation, "run-1");
  store_run(store, run);

  EXPECT_EQ(tool_result_text(call("start_automation", {{"project", project_.string()}, {"automation_id", automation.id}})),
            "not_running: Background scheduler stopped or unavailable. Start it to resume enabled schedules; missed "
            "intervals coalesce into one run. Existing definitions and history are retained.");

  const Json listed = std::get<Json>(call("list_automations", {{"project", project_.string()}}));
  ASSERT_EQ(listed["automations"].size(), 1u);
  EXPECT_EQ(listed["automations"][0]["id"], automation.id);
  ASSERT_EQ(listed["runs"].size(), 1u);
  EXPECT_EQ(listed["runs"][0]["trigger"], "manual");
  EXPECT_EQ(listed["runs"][0]["stdout"], "");
  // The project text must match exactly.
  EXPECT_EQ(std::get<Json>(call("list_automations", {{"project", project_.string() + "/"}}))["automations"].size(), 0u);

  const Json args{{"project", project_.string()}, {"run_id", "run-1"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tool_result_text(call("cancel_automation_run", args)), R"({"cancelled":true,"run_id":"run-1"})");
    EXPECT_EQ(run_status_column(store, "run-1"), "cancelled");
  }
  EXPECT_EQ(tool_result_text(call("cancel_automation_run", {{"project", tmp_.path().string()}, {"run_id", "run-1"}})),
            "not_found: Run not found in this project");
}

Receipt chained_receipt(const std::string& prev, int n, std::optional<std::string> project) {
  Receipt r;
  r.id = "r" + std::to_string(n);
  r.ts = static_cast<uint64_t>(n);
  r.prev = prev;
  r.client = "stdio";
  r.scope = "read";
  r.tool = "list_chats";
  r.args = Json::object();
  r.outcome = "ok";
  r.project = std::move(project);
  r.hash = receipt_chain_hash(r);
  return r;
}

TEST_F(DesktopFallbackStore, ReceiptsAndHandoffs) {
  std::string text;
  std::string prev(kReceiptGenesisHash);
  for (int n = 0; n < 205; ++n) {
    Receipt r = chained_receipt(prev, n, n % 2 == 0 ? std::optional<std::string>(project_.string()) : std::nullopt);
    text += receipt_to_line(r).value() + "\n";
    prev = r.hash;
  }
  tmp_.write("home/connector-receipts.jsonl", text);

  const auto ids = [&](const Json& args, const char* list) {
    std::vector<std::string> out;
    const ToolResult r = call("get_receipts", args);
    if (!tool_result_ok(r)) return std::vector<std::string>{tool_result_text(r)};
    for (const auto& e : std::get<Json>(r)[list]) out.push_back(e["id"]);
    return out;
  };
  auto newest = ids(Json::object(), "receipts");
  ASSERT_EQ(newest.size(), 20u);
  EXPECT_EQ(newest.front(), "r204");
  EXPECT_EQ(ids({{"limit", 0}}, "receipts"), std::vector<std::string>{"r204"});
  EXPECT_EQ(ids({{"limit", 1000}}, "receipts").size(), 200u);
  EXPECT_EQ(ids({{"project", project_.string()}, {"limit", 2}}, "receipts"),
            (std::vector<std::string>{"r204", "r202"}));
  EXPECT_EQ(ids(Json::object(), "handoffs"), std::vector<std::string>{});

  // A project without a ledger: no handoffs, and nothing created there.
  EXPECT_EQ(ids({{"project", project_.string()}}, "handoffs"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(project_ / ".quillhart"));
  const auto gone = tmp_ / "gone" / "deeper";
  EXPECT_EQ(ids({{"project", gone.string()}}, "handoffs"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "gone"));

  // With a ledger: its newest entries.
  auto lock = ledger_lock(project_);
  ASSERT_TRUE(lock.ok());
  for (uint64_t ts : {10u, 30u, 20u}) {
    LedgerEntryInit init;
    init.source_agent = "codex";
    init.target_agent = "claude";
    init.workspace = project_.string();
    LedgerEntry entry = ledger_entry_new(init);
    entry.id = "h" + std::to_string(ts);
    entry.ts = ts;
    ASSERT_TRUE(ledger_append_entry(*lock, project_, entry).ok());
  }
  lock = AppError("released");
  const Json answer = std::get<Json>(call("get_receipts", {{"project", project_.string()}, {"limit", 2}}));
  ASSERT_EQ(answer["handoffs"].size(), 2u);
  EXPECT_EQ(answer["handoffs"][0].size(), 18u);
  EXPECT_EQ(answer["handoffs"][0]["source_agent"], "codex");

  tmp_.write("home/connector-receipts.jsonl", "garbage\n");
  EXPECT_EQ(tool_result_text(call("get_receipts", Json::object())), "internal: corrupt receipt line");
}

TEST_F(DesktopFallbackStore, DesktopOnlyToolsStayNotRunning) {
  for (const char* tool : {"send_prompt", "stop_run", "handoff", "list_pending_approvals", "approve_permission",
                           "notify_test"}) {
    EXPECT_EQ(tool_result_text(call(tool, Json::object())),
              "not_running: Quillhart is not running. Open the desktop app and try again")
        << tool;
  }
  // The task assistant's tools answer here.
  EXPECT_EQ(tool_result_text(call("run_task", Json::object())), "invalid_params: task is required");
}

}  // namespace
}  // namespace qh::test
