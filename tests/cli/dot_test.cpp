#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decoded_line.h"

namespace qh {
namespace {

using namespace test;
using Texts = std::vector<std::string>;

DoArgs do_line(std::vector<std::string> args) {
  args.insert(args.begin(), "do");
  return decoded<DoArgs>(args);
}

template <typename V>
V memory(std::vector<std::string> args) {
  args.insert(args.begin(), "memory");
  return alternative<V>(decoded<MemoryCommand>(args));
}

TEST(DoCommandLine, TaskWordsAndOptions) {
  auto plain = do_line({"fix", "the", "flaky", "login", "test"});
  EXPECT_EQ(plain.task, (Texts{"fix", "the", "flaky", "login", "test"}));
  EXPECT_EQ(plain.project, std::nullopt);
  EXPECT_EQ(plain.agent, std::nullopt);
  EXPECT_EQ(plain.brain, std::nullopt);
  EXPECT_FALSE(plain.dry_run);
  EXPECT_FALSE(plain.json);

  auto opts = do_line({"--dry-run", "--agent", "Codex", "--project", "~/src/app", "--brain=claude", "fix", "it"});
  EXPECT_TRUE(opts.dry_run);
  EXPECT_EQ(opts.agent, AgentKind::Codex);
  EXPECT_EQ(opts.brain, AgentKind::Claude);
  EXPECT_EQ(opts.project, std::filesystem::path("~/src/app"));
  EXPECT_EQ(opts.task, (Texts{"fix", "it"}));

  // From the first task word on, everything is part of the task.
  struct DotCase {
    Texts args;
    Texts task;
    bool json;
  };
  const std::vector<DotCase> cases = {
      {{"fix", "it", "--json"}, {"fix", "it", "--json"}, false},
      {{"--json", "--", "-x", "is", "broken"}, {"-x", "is", "broken"}, true},
      {{"fix", "--", "it"}, {"fix", "--", "it"}, false},
      {{"--", "--json"}, {"--json"}, false},
      {{"say", "-h"}, {"say", "-h"}, false},
      {{"help"}, {"help"}, false},
      {{""}, {""}, false},
  };
  for (const auto& c : cases) {
    auto rec = do_line(c.args);
    EXPECT_EQ(rec.task, c.task) << c.args[0];
    EXPECT_EQ(rec.json, c.json) << c.args[0];
  }
}

TEST(DoCommandLine, AgentsByTheLenientNameParse) {
  struct DotCase {
    std::string name;
    AgentKind kind;
  };
  const std::vector<DotCase> cases = {
      {"claude", AgentKind::Claude},      {"Claude", AgentKind::Claude},     {"opencode", AgentKind::OpenCode},
      {"ANTIGRAVITY", AgentKind::Agy},    {"github-copilot", AgentKind::Copilot}, {"kilo-code", AgentKind::Kilo},
      {"KiloCode", AgentKind::Kilo},      {"kimi-code", AgentKind::Kimi},    {"grok-build", AgentKind::Grok},
      {"hermes", AgentKind::Hermes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(do_line({"--agent", c.name, "x"}).agent, c.kind) << c.name;
    EXPECT_EQ(do_line({"--brain", c.name, "x"}).brain, c.kind) << c.name;
  }
  // Any agent may be named as brain; which may plan is the handler's call.
  EXPECT_EQ(do_line({"--brain", "goose", "plan", "the", "release"}).brain, AgentKind::Goose);
}

TEST(DoCommandLine, UsageErrors) {
  const std::string expected = "expected claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes";
  expect_refused({
      {{"do"}, "the following required arguments were not provided:\n  <TASK>..."},
      {{"do", "--dry-run"}, "the following required arguments were not provided:\n  <TASK>..."},
      {{"do", "-x", "is", "broken"}, "unexpected argument '-x' found"},
      {{"do", "--fast", "x"}, "unexpected argument '--fast' found"},
      {{"do", "--brain", "gpt", "plan"}, "invalid value 'gpt' for '--brain <BRAIN>': unknown agent gpt; " + expected},
      {{"do", "--agent", "GPT-5", "x"}, "invalid value 'GPT-5' for '--agent <AGENT>': unknown agent GPT-5; " + expected},
      {{"do", "--agent", "", "x"}, "invalid value '' for '--agent <AGENT>': unknown agent ; "},
      {{"do", "--agent", " claude", "x"}, "unknown agent  claude;"},
      {{"do", "--agent", std::string("cl\xff"), "x"}, "invalid value 'cl\xEF\xBF\xBD' for '--agent <AGENT>'"},
      {{"do", "--agent", "claude", "--agent", "codex", "x"}, "the argument '--agent <AGENT>' cannot be used multiple times"},
      {{"do", "--brain", "claude", "--brain=codex", "x"}, "the argument '--brain <BRAIN>' cannot be used multiple times"},
      {{"do", "--project", "a", "--project", "b", "x"}, "cannot be used multiple times"},
      {{"do", "--project"}, "a value is required for '--project <PROJECT>' but none was supplied"},
      {{"do", "--agent"}, "a value is required for '--agent <AGENT>' but none was supplied"},
      {{"do", "--project", "", "x"}, "invalid value '' for '--project <PROJECT>'"},
      {{"do", "--json=1", "x"}, "unexpected value '1' for '--json' found"},
  });
  // The lenient parse offers no list of possible values.
  const std::string help = help_page({"do", "--help"});
  EXPECT_EQ(help.rfind("Give dot a task: it picks the project and agent, runs the agent in a worktree, verifies and "
                       "reports in plain words\n\nUsage: quillhart do [OPTIONS] <TASK>...\n",
                       0),
            0u)
      << help;
  EXPECT_NE(help.find("<TASK>...  The task, in one sentence"), std::string::npos) << help;
  for (const char* option : {"--agent <AGENT>", "--brain <BRAIN>"}) {
    const std::string line = help_line(help, option);
    EXPECT_NE(line, "") << option;
    EXPECT_EQ(line.find("possible values"), std::string::npos) << line;
  }
  EXPECT_NE(help_line(help, "--brain <BRAIN>").find("Brain to plan with: claude, codex, copilot, kilo or opencode"),
            std::string::npos);
}

TEST(MemoryCommandLine, Decodes) {
  EXPECT_EQ(memory<MemoryCommand::Show>({"show"}).project, std::nullopt);
  EXPECT_EQ(memory<MemoryCommand::Show>({"show", "--project", "/srv/app"}).project, std::filesystem::path("/srv/app"));
  auto user = memory<MemoryCommand::Open>({"open", "--user"});
  EXPECT_TRUE(user.user);
  EXPECT_EQ(user.project, std::nullopt);
  auto both = memory<MemoryCommand::Open>({"open", "--project", "app", "--user"});
  EXPECT_TRUE(both.user);
  EXPECT_EQ(both.project, std::filesystem::path("app"));
  EXPECT_FALSE(memory<MemoryCommand::Open>({"open"}).user);
  EXPECT_EQ(memory<MemoryCommand::Search>({"search", "release", "notes"}).query, (Texts{"release", "notes"}));
  EXPECT_EQ(memory<MemoryCommand::Search>({"search", "flaky", "test", "retry"}).query,
            (Texts{"flaky", "test", "retry"}));
  EXPECT_EQ(memory<MemoryCommand::Search>({"search", "a", "--", "-x"}).query, (Texts{"a", "-x"}));
}

TEST(MemoryCommandLine, UsageErrorsAndHelp) {
  expect_refused({
      {{"memory", "--log-format", "text"}, "a subcommand is required but one was not provided"},
      {{"memory", "list"}, "unrecognized subcommand 'list'"},
      {{"memory", "--project", "p", "show"}, "unexpected argument '--project' found"},
      {{"memory", "search"}, "the following required arguments were not provided:\n  <QUERY>..."},
      // Unlike the task of `do`, the query does not swallow options.
      {{"memory", "search", "a", "-x"}, "unexpected argument '-x' found"},
      {{"memory", "search", "a", "--user"}, "unexpected argument '--user' found"},
      {{"memory", "show", "extra"}, "unexpected argument 'extra' found"},
      {{"memory", "show", "--user"}, "unexpected argument '--user' found"},
      {{"memory", "open", "--user", "--user"}, "the argument '--user' cannot be used multiple times"},
      {{"memory", "open", "--project"}, "a value is required for '--project <PROJECT>'"},
  });
  const EarlyExit bare = early_exit({"memory"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("Show, open or search dot's memory (user facts, project facts, task log)\n", 0), 0u);
  EXPECT_EQ(listed_subcommands(bare.text), (Texts{"show", "open", "search", "help"}));
  // Help among the query words is still help.
  EXPECT_EQ(early_exit({"memory", "search", "a", "--help"}).status, 0);
  EXPECT_NE(help_page({"memory", "open", "-h"}).find("--user  "), std::string::npos);
}

}  // namespace
}  // namespace qh
