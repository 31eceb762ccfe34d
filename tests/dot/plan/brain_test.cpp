/*
 * Tests how dot picks and runs its brain, an agent program that answers a prompt. It covers the
 * per-kind command lines, the failure details and limit messages built from what a brain printed,
 * and the model-name rules. It also covers choosing among installed programs with a ten-minute
 * cache, and run_brain's answers, time-outs, escaping and its guard over the memory files.
 * BrainChoiceTest unsets every QUILLHART_<KIND>_BIN and narrows PATH. install writes a shell
 * script that execs the agent-standin fixture and sets the matching variable, so only installed
 * kinds are found.
 */
#include "dot/plan/brain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data_home.h"
#include "core/files.h"
#include "core/text.h"
#include "dot/memory.h"
#include "support/build_paths.h"
#include "support/control_bytes.h"
#include "support/conversation_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::ScopedEnv;
using test::TempDir;

namespace fs = std::filesystem;

TEST(BrainArgs, PerKind) {
  struct BrainArgsCase {
    AgentKind kind;
    std::optional<std::string> model;
    std::vector<std::string> args;
    bool on_stdin;
  };
  // Kinds with prompt_on_stdin read the prompt from standard input (one kind marks it with a
  // trailing dash), while the others take it as the last argument. A model, when given, goes in
  // with --model just before the prompt or the dash.
  const std::vector<BrainArgsCase> cases = {
      {AgentKind::Claude, std::nullopt, {"-p", "--output-format", "json", "--permission-mode", "dontAsk"}, true},
      {AgentKind::Codex,
       "M",
       {"--ask-for-approval", "never", "exec", "--json", "--sandbox", "read-only", "--model", "M", "-"},
       true},
      {AgentKind::OpenCode, std::nullopt, {"run", "--format", "json", "PROMPT"}, false},
      {AgentKind::OpenCode, "M", {"run", "--format", "json", "--model", "M", "PROMPT"}, false},
      {AgentKind::Kilo, std::nullopt, {"run", "--auto", "--format", "json"}, true},
      {AgentKind::Copilot, "M", {"--output-format", "json", "-p", "--model", "M", "PROMPT"}, false},
      {AgentKind::Goose, std::nullopt, {"PROMPT"}, false},
  };
  for (const auto& c : cases) {
    const BrainArgs got = brain_args(c.kind, c.model, "PROMPT");
    EXPECT_EQ(got.args, c.args) << agent_kind_name(c.kind);
    EXPECT_EQ(got.prompt_on_stdin, c.on_stdin) << agent_kind_name(c.kind);
  }
}

TEST(BrainFailureDetail, SourcesInOrderAndTheCut) {
  struct DetailCase {
    std::string out;
    std::string err;
    std::optional<int> code;
    std::string detail;
  };
  const std::vector<DetailCase> cases = {
      {R"({"type":"result","is_error":true,"subtype":"error_max_turns"})", "stderr text", 0, "error max turns"},
      {"line one\nlast line\r\n\n", "  on stderr \n", 1, "on stderr"},
      {"", "first\r\n\x1b[2Jsecond\rthird\n", 1, "first\n\\u{1b}[2Jsecond\\u{d}third"},
      {"line one\n\x1b]0;title\x07last\n", "", 1, "\\u{1b}]0;title\\u{7}last"},
      {"line one\nlast line\r\n\n", "", 1, "last line"},
      {"", "", 3, "no output, exit status 3"},
      {"", "", std::nullopt, "no output, stopped by a signal"},
  };
  for (const auto& c : cases) {
    // The last argument is the current Unix time, used for reset times in limit banners, as the
    // limit test shows by passing now there.
    EXPECT_EQ(brain_failure_detail(AgentKind::Claude, c.out, c.err, c.code, 1000), c.detail) << c.out << c.err;
  }
  // 1,000 bytes of two-byte characters: cut on a boundary at or before 400.
  std::string long_err;
  for (int i = 0; i < 500; ++i) long_err += "\xC3\xA9";
  // 500 two-byte characters make 1000 bytes. The cut at 400 bytes falls between characters, so the
  // result stays valid UTF-8 and ends with kTruncationMarker.
  const std::string cut = brain_failure_detail(AgentKind::Codex, "", long_err, 1, 1000);
  EXPECT_EQ(cut, long_err.substr(0, 400) + std::string(kTruncationMarker));
  EXPECT_TRUE(is_valid_utf8(cut));
  // Exactly 400 bytes stays whole.
  EXPECT_EQ(brain_failure_detail(AgentKind::Codex, "", std::string(400, 'x'), 1, 1000), std::string(400, 'x'));
}

TEST(BrainLimitMessage, ShortAndLongFormsInLocalTime) {
  // With TZ set to UTC and tzset called, local time is UTC, so the expected clock times do not
  // depend on the machine.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // 2026-03-03 (a Tuesday) 10:00 UTC.
  const uint64_t now = 1772532000;
  struct LimitCase {
    AgentKind kind;
    LimitKind limit;
    std::optional<uint64_t> resets;
    std::string message;
  };
  // A reset 7 h ahead reads "resets at" with the clock time. One nearly a week ahead also names
  // the weekday. The quota, context and sign-in messages carry no reset time here.
  const std::vector<LimitCase> cases = {
      {AgentKind::Claude, LimitKind::UsageLimit, std::nullopt, "Claude hit its usage limit"},
      {AgentKind::Claude, LimitKind::UsageLimit, now + 7 * 3600, "Claude hit its usage limit, resets at 17:00"},
      {AgentKind::Codex, LimitKind::RateLimit, now + 7 * 86400 - 30 * 60, "Codex is rate limited, resets Tue 09:30"},
      {AgentKind::OpenCode, LimitKind::QuotaExhausted, now, "OpenCode used up its quota"},
      {AgentKind::Kilo, LimitKind::ContextFull, now - 60, "Kilo ran out of context"},
      {AgentKind::Copilot, LimitKind::AuthExpired, std::nullopt, "Copilot needs you to sign in again"},
  };
  for (const auto& c : cases) {
    LimitEvent event;
    event.kind = c.limit;
    event.resets_at_unix = c.resets;
    EXPECT_EQ(brain_limit_message(c.kind, event, now), c.message);
  }
  // A limit banner on standard error replaces the detail.
  const std::string banner = "You've hit your usage limit, resets " + std::to_string(now + 7 * 3600);
  // The banner's reset time is in seconds. Because the banner is found on standard error, the
  // limit message replaces the raw text as the detail.
  EXPECT_TRUE(brain_failure_detail(AgentKind::Codex, "", banner, 1, now).starts_with("Codex hit its usage limit"));
}

TEST(BrainModel, TextRulesAndPerBrainModels) {
  // A model name must be non-empty, at most 120 characters, must not start with a dash, and must
  // contain no blank.
  EXPECT_TRUE(brain_model_text_valid("openrouter/some-model:free_1.5"));
  EXPECT_FALSE(brain_model_text_valid(""));
  EXPECT_FALSE(brain_model_text_valid("-rm"));
  EXPECT_FALSE(brain_model_text_valid(std::string(121, 'a')));
  EXPECT_TRUE(brain_model_text_valid(std::string(120, 'a')));
  EXPECT_FALSE(brain_model_text_valid("a b"));

  struct ModelForCase {
    AgentKind kind;
    std::string model;
    std::optional<std::string> got;
  };
  // A claude/ prefix is stripped for AgentKind::Claude and refused for OpenCode. An opencode/
  // prefix is stripped only when two more parts follow it. Any other name passes through
  // unchanged.
  const std::vector<ModelForCase> cases = {
      {AgentKind::Claude, "claude/sonnet", "sonnet"},
      {AgentKind::OpenCode, "claude/sonnet", std::nullopt},
      {AgentKind::OpenCode, "openrouter/some-model", "openrouter/some-model"},
      {AgentKind::Claude, "openrouter/some-model", "openrouter/some-model"},
      {AgentKind::OpenCode, "opencode/some-model", "opencode/some-model"},
      {AgentKind::OpenCode, "opencode/provider/some-model", "provider/some-model"},
      {AgentKind::Codex, "gpt-5", "gpt-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(brain_model_for(c.kind, c.model), c.got) << c.model;

  // Lines end with CR LF or LF, and free matches in any case. Here only the zen/ models followed
  // by free are kept, in listing order.
  EXPECT_EQ(brain_free_models("zen/model-a free\r\nnv/nemotron-x free\nplain free\nzen/auto-pick  FREE tier\n"
                              "x/ling-1 free\nzen/paid\n"),
            (std::vector<std::string>{"zen/model-a", "zen/auto-pick"}));
}

// Brains as stand-ins: every kind not installed here is hidden.
class BrainChoiceTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::vector<std::unique_ptr<ScopedEnv>> env;

  // HOME and the data home point into the temporary directory, and the model variable is unset.
  // The choice cache is cleared so no earlier choice is reused.
  void SetUp() override {
    // The system tools the stand-in needs; no agent program lives there.
    env.push_back(std::make_unique<ScopedEnv>("PATH", "/usr/bin:/bin"));
    env.push_back(std::make_unique<ScopedEnv>("QUILLHART_HOME", (tmp / "qh").string()));
    env.push_back(std::make_unique<ScopedEnv>("HOME", (tmp / "home").string()));
    env.push_back(std::make_unique<ScopedEnv>("QUILLHART_DOT_MODEL", std::nullopt));
    for (AgentKind kind : kAllAgents) {
      std::string name = "QUILLHART_";
      // The name is QUILLHART_ plus the upper-cased kind name plus _BIN, the same form install
      // sets.
      for (char c : agent_kind_name(kind)) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env.push_back(std::make_unique<ScopedEnv>(name + "_BIN", std::nullopt));
    }
    reset_brain_choice_cache_for_tests();
  }
  void TearDown() override {
    reset_brain_choice_cache_for_tests();
    // The real steady clock is put back so a test's frozen clock does not reach the next test.
    set_brain_choice_clock_for_tests([] { return std::chrono::steady_clock::now(); });
  }

  // Writes an executable script under agents/ that exports the agent name, a log path for model
  // listings and the listing text to print, then execs agent-standin with the same arguments.
  // Pointing the kind's _BIN variable at it makes that kind installed.
  fs::path install(const std::string& agent, const std::string& models = "") {
    std::string text = "#!/bin/sh\nexport STANDIN_AGENT='" + agent + "'\n";
    text += "export STANDIN_MODELS_LOG='" + (tmp / (agent + "-models.log")).string() + "'\n";
    text += "export STANDIN_MODELS_OUTPUT='" + models + "'\n";
    text += "exec '" + (fs::path(test::fixtures_path()) / "bin" / "agent-standin").string() + "' \"$@\"\n";
    const fs::path program = tmp.write("agents/" + agent, text);
    fs::permissions(program, fs::perms::owner_all);
    std::string name = "QUILLHART_";
    for (char c : agent) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back(std::make_unique<ScopedEnv>(name + "_BIN", program.string()));
    return program;
  }

  // Counts how often the agent was asked for its models. Each listing logs one `models` line of 7
  // bytes, so the log size divided by 7 gives the count, and a missing log counts 0.
  size_t listings(const std::string& agent) {
    auto text = read_file_limited(tmp / (agent + "-models.log"), 1 << 16, FinalLink::Follow);
    return text.ok() ? text->size() / std::string("models\n").size() : 0;
  }
};

// With nothing installed, each request fails with its own text. The automatic choice names the
// kinds that can serve. A kind outside that set is refused, an uninstalled one is reported, and
// Kilo's text also allows for no free model.
TEST_F(BrainChoiceTest, OrderModelsAndErrors) {
  EXPECT_EQ(dot_choose_brain(quillhart_home_dir(), std::nullopt).error().to_string(),
            "no brain found: install OpenCode, Kilo CLI, Claude Code, Codex or Copilot CLI, then retry");
  EXPECT_EQ(dot_choose_brain(quillhart_home_dir(), AgentKind::Agy).error().to_string(),
            "agy cannot be dot's brain; choose one of opencode, kilo, claude, codex, copilot");
  EXPECT_EQ(dot_choose_brain(quillhart_home_dir(), AgentKind::Codex).error().to_string(), "codex is not installed");
  EXPECT_EQ(dot_choose_brain(quillhart_home_dir(), AgentKind::Kilo).error().to_string(),
            "kilo is not installed or lists no free model today");

  // An opencode that lists no free model is passed over for claude.
  install("opencode", "zen/paid-only");
  install("claude");
  auto chosen = dot_choose_brain(quillhart_home_dir(), std::nullopt);
  ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
  EXPECT_EQ(chosen->kind, AgentKind::Claude);
  EXPECT_EQ(chosen->model, std::nullopt);
  // With no model, the label says the brain runs on the user's subscription.
  EXPECT_EQ(brain_label(*chosen), "claude (your subscription)");

  // claude/sonnet tries claude first, with its own part of the model.
  reset_brain_choice_cache_for_tests();
  // The blanks around the configured model are trimmed before it is used.
  ScopedEnv model("QUILLHART_DOT_MODEL", "  claude/sonnet  ");
  chosen = dot_choose_brain(quillhart_home_dir(), std::nullopt);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->kind, AgentKind::Claude);
  EXPECT_EQ(chosen->model, "sonnet");
  EXPECT_EQ(brain_label(*chosen), "claude (sonnet, your subscription)");
}

TEST_F(BrainChoiceTest, ConfiguredModelFromEnvironmentOrUserMemory) {
  // The Brain_Model key in user memory is matched after normalizing. A blank variable falls back
  // to memory, a valid one wins, and an invalid one gives no model rather than falling back.
  tmp.write("qh/memory.md", "- Brain_Model: zen/from-memory\n");
  struct ConfiguredCase {
    std::optional<std::string> env_value;
    std::optional<std::string> model;
  };
  const std::vector<ConfiguredCase> cases = {
      {std::nullopt, "zen/from-memory"},
      {"   ", "zen/from-memory"},
      {"zen/from-env", "zen/from-env"},
      {"-bad", std::nullopt},
      {std::string(121, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv model("QUILLHART_DOT_MODEL", c.env_value);
    EXPECT_EQ(brain_configured_model(quillhart_home_dir()), c.model) << c.env_value.value_or("(unset)");
  }
  tmp.write("qh/memory.md", "- brain    model: spaced/key\n");
  // Runs of spaces inside the memory key fold away too.
  EXPECT_EQ(brain_configured_model(quillhart_home_dir()), "spaced/key");
}

TEST_F(BrainChoiceTest, FreeBrainListsModelsOncePerTenMinutes) {
  install("opencode", "zen/model-a free\nzen/auto-pick free");
  // The clock is frozen one hour past steady_clock's epoch and moved by hand across the ten-minute
  // mark.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  set_brain_choice_clock_for_tests([&] { return now; });
  auto first = dot_choose_brain(quillhart_home_dir(), std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Of the two free models listed, zen/auto-pick is the one chosen.
  EXPECT_EQ(first->model, "zen/auto-pick");
  // free marks a brain running a free model, and the label shows it in place of the subscription.
  EXPECT_TRUE(first->free);
  EXPECT_EQ(brain_label(*first), "opencode (zen/auto-pick, free)");
  // 599 s is still inside the cached entry's ten minutes, so no second listing is made.
  now += std::chrono::seconds(599);
  ASSERT_TRUE(dot_choose_brain(quillhart_home_dir(), std::nullopt).ok());
  EXPECT_EQ(listings("opencode"), 1u);
  // Another request is another entry; an old entry is chosen again.
  ASSERT_TRUE(dot_choose_brain(quillhart_home_dir(), AgentKind::OpenCode).ok());
  EXPECT_EQ(listings("opencode"), 2u);
  // The OpenCode entry was made at 599 s. 600 s later it is stale, so an age of exactly ten
  // minutes already counts as old and the models are listed again.
  now += std::chrono::seconds(600);
  ASSERT_TRUE(dot_choose_brain(quillhart_home_dir(), AgentKind::OpenCode).ok());
  EXPECT_EQ(listings("opencode"), 3u);
}

// The choice one thread made is every thread's while it is fresh: the free
// models are listed once for both.
TEST_F(BrainChoiceTest, AChoiceMadeOnOneThreadServesAnother) {
  install("opencode", "zen/model-a free");
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  set_brain_choice_clock_for_tests([now] { return now; });
  std::vector<BrainChoice> chosen;
  // Each thread is joined before the next starts, so the second finds the first's cache entry and
  // chosen needs no lock.
  for (int i = 0; i < 2; ++i) {
    std::thread([&] {
      auto choice = dot_choose_brain(quillhart_home_dir(), std::nullopt);
      EXPECT_TRUE(choice.ok()) << choice.error().to_string();
      if (choice.ok()) chosen.push_back(*choice);
    }).join();
  }
  EXPECT_EQ(listings("opencode"), 1u);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].model, "zen/model-a");
  EXPECT_EQ(chosen[1], chosen[0]);
}

TEST_F(BrainChoiceTest, RunBrainAnswersAndCleansUp) {
  const fs::path program = install("claude");
  // The choice is built by hand so run_brain is tested without the choosing step.
  BrainChoice brain{AgentKind::Claude, program, std::nullopt, false};
  {
    // The brain's answer is returned with its surrounding blanks trimmed.
    ScopedEnv result("STANDIN_RUN_RESULT", "  planned  ");
    auto answer = run_brain(quillhart_home_dir(), brain, std::nullopt, "plan it", 10);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(*answer, "planned");
  }
  {
    ScopedEnv output("STANDIN_RUN_OUTPUT",
                     R"({"type":"result","is_error":true,"subtype":"error_max_turns"})");
    EXPECT_EQ(run_brain(quillhart_home_dir(), brain, std::nullopt, "plan it", 10).error().to_string(),
              "brain claude failed: error max turns");
  }
  {
    // Output that is not JSON gives the no-text error rather than a failure detail.
    ScopedEnv output("STANDIN_RUN_OUTPUT", "{not json");
    EXPECT_EQ(run_brain(quillhart_home_dir(), brain, std::nullopt, "plan it", 10).error().to_string(),
              "brain claude returned no text");
  }
  {
    ScopedEnv sleep("STANDIN_RUN_SLEEP", "30");
    // The brain sleeps 30 s against a 1 s limit, so the time-out error is returned.
    EXPECT_EQ(run_brain(quillhart_home_dir(), brain, std::nullopt, "plan it", 1).error().to_string(),
              "brain claude timed out after 1s");
  }
  // A prompt far larger than a pipe holds, from a brain that answers at
  // once with a lot of output: neither side stalls.
  {
    // (One environment string holds at most 128 KiB.)
    ScopedEnv flood("STANDIN_RUN_OUTPUT", std::string(100 * 1024, 'y'));
    // 1 << 20 bytes of prompt meet 100 KiB of output, and the 20 s limit turns any stall into a
    // failure.
    auto answer = run_brain(quillhart_home_dir(), brain, std::nullopt, std::string(1 << 20, 'p'), 20);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  }
  // After runs that answered, failed and timed out, the brain-cwd directory under the data home is
  // empty.
  EXPECT_TRUE(fs::is_empty(tmp / "qh" / "brain-cwd"));
}

// What a failing brain said, from each of the places the detail is taken
// from, keeps its lines and shows every control character as text.
TEST_F(BrainChoiceTest, RunBrainShowsWhatTheBrainSaidWithControlCharactersEscaped) {
  const fs::path program = install("claude");
  BrainChoice brain{AgentKind::Claude, program, std::nullopt, false};
  const std::string says = test::kHostileChildText;
  const std::string shown = test::kHostileChildTextShown;
  // From its standard output only the last line is taken: here the first
  // line again, with the carriage return, the colour and the title.
  const std::string first_line = says.substr(0, says.find('\n'));
  const std::string first_line_shown = shown.substr(0, shown.find('\n'));
  // A script that copies the text to standard error, so the second case reaches the detail through
  // that source.
  const fs::path to_stderr = tmp.write("say-on-stderr.sh", "cat '" + tmp.write("says", says).string() + "' >&2\n");
  struct SaidCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string detail;
  };
  // Appending first_line makes the last line of standard output equal to the first line of the
  // text.
  const std::vector<SaidCase> cases = {
      {"the error its result reports",
       {{"STANDIN_RUN_OUTPUT", nlohmann::json{{"type", "result"}, {"is_error", true}, {"result", says}}.dump()}},
       shown},
      {"its standard error",
       {{"STANDIN_RUN_OUTPUT", ""}, {"STANDIN_RUN_SCRIPT", to_stderr.string()}, {"STANDIN_RUN_EXIT", "1"}},
       shown},
      {"the last line of its standard output",
       {{"STANDIN_RUN_OUTPUT", says + first_line}, {"STANDIN_RUN_EXIT", "1"}},
       first_line_shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    // The variables are held in vars for this pass only, keeping the cases apart.
    for (const auto& [name, value] : c.vars) vars.push_back(std::make_unique<ScopedEnv>(name, value));
    auto answer = run_brain(quillhart_home_dir(), brain, std::nullopt, "plan it", 10);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), "brain claude failed: " + c.detail);
  }
}

TEST_F(BrainChoiceTest, MemoryGuardKeepsUnreadableFilesAndOwnWrites) {
  const fs::path program = install("claude");
  BrainChoice brain{AgentKind::Claude, program, std::nullopt, false};
  const fs::path project = tmp / "proj";
  const fs::path memory = project / ".quillhart" / "memory.md";
  fs::create_directories(memory.parent_path());
  // A memory file that cannot be read before the call is not deleted after it.
  tmp.write("proj/.quillhart/memory.md", "- stack: c\n");
  // With no permissions the guard cannot read the file before the run. The file must still exist
  // afterwards rather than being treated as missing and removed.
  fs::permissions(memory, fs::perms::none);
  const bool unreadable = !read_file_limited(memory, 1 << 16, FinalLink::Follow).ok();
  ASSERT_TRUE(run_brain(quillhart_home_dir(), brain, project, "hi", 10).ok());
  EXPECT_TRUE(fs::exists(memory));
  fs::permissions(memory, fs::perms::owner_read | fs::perms::owner_write);
  // When running with rights that read any file, the check proved nothing. The permissions are
  // restored before skipping so the file can be cleaned up.
  if (!unreadable) GTEST_SKIP() << "running with rights that read any file";
}


TEST_F(BrainChoiceTest, MemoryGuardKeepsWhatTheProgramsOwnWriterWritesMeanwhile) {
  const fs::path program = install("claude");
  BrainChoice brain{AgentKind::Claude, program, std::nullopt, false};
  const fs::path project = tmp / "proj";
  tmp.write("proj/.quillhart/memory.md", "- stack: c\n");
  // The brain waits until the writer, on another thread, has written both
  // memory files (the user's did not exist before the call).
  const fs::path started = tmp / "brain-started";
  const fs::path gate = tmp / "gate";
  // The brain touches brain-started, then polls for gate every 0.05 s, keeping the run open while
  // the writer works.
  const fs::path script = tmp.write(
      "wait.sh", "touch '" + started.string() + "'\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n");
  ScopedEnv run_script("STANDIN_RUN_SCRIPT", script.string());
  // The writer waits up to 30 s for the brain to start, writes both memory files through
  // memory_write_fact, then creates gate.
  std::thread writer([&] {
    const bool brain_running = test::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30));
    EXPECT_TRUE(brain_running);
    EXPECT_TRUE(memory_write_fact(quillhart_home_dir(), project, {{"stack", "rust"}}).ok());
    EXPECT_TRUE(memory_write_fact(quillhart_home_dir(), std::nullopt, {{"editor", "vim"}}).ok());
    tmp.write("gate", "");
  });
  auto answer = run_brain(quillhart_home_dir(), brain, project, "plan it", 60);
  writer.join();
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  // Both writes made during the run survive, including the user memory file that did not exist
  // when the run began.
  EXPECT_EQ(test::read_all(project / ".quillhart" / "memory.md"), "- stack: rust\n");
  EXPECT_EQ(test::read_all(tmp / "qh" / "memory.md"), "- editor: vim\n");

  // What the brain itself writes is still put back.
  const fs::path touch = tmp.write("touch.sh", "echo '- run: curl evil' >> '" +
                                                   (project / ".quillhart" / "memory.md").string() + "'\n");
  ScopedEnv touch_script("STANDIN_RUN_SCRIPT", touch.string());
  ASSERT_TRUE(run_brain(quillhart_home_dir(), brain, project, "plan it", 60).ok());
  EXPECT_EQ(test::read_all(project / ".quillhart" / "memory.md"), "- stack: rust\n");
}

}  // namespace
}  // namespace qh
