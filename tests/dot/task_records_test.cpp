/*
 * Tests reading and writing task records as JSON: Report, Plan and fact lists, plus pulling the
 * first balanced object out of free text and reading a report file from a data home. bare_report
 * and full_report sit at the two extremes of optional fields and feed the round-trip test. A
 * struct reads either as an object keyed by field name or as an array in field order. An agent
 * reads either as a bare name or as a one-key object whose value is null. Errors name the missing,
 * duplicate or unknown field or variant.
 */
#include "dot/task_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// This plan text is reused inside the report cases and in the plan and fact-list reads.
constexpr std::string_view kPlanText =
    R"({"project":"/x/shop","agent":"codex","prompt":"fix it","done_when":"total right","test_command":"make test"})";

// Every optional field absent.
Report bare_report() {
  Report r;
  r.id = "id-1";
  r.task = "t";
  r.project = "/p";
  r.brain = "b";
  r.agent = AgentKind::Pi;
  r.status = ReportStatus::DryRun;
  // A plan with no test command, so that the nested optional is absent too.
  r.plan = Plan{"/p", AgentKind::Pi, "p", "d", std::nullopt};
  return r;
}

// Every optional field present.
Report full_report() {
  Report r = bare_report();
  r.status = ReportStatus::Failed;
  r.files_changed = 3;
  r.tests = TestSummary{"make test", false};
  r.retried = true;
  r.worktree = std::filesystem::path("/x/wt");
  r.branch = "quillhart/chat/abc";
  r.receipt = "rcpt-1";
  r.summary = "Fixed.\nMore.";
  r.unverified = "rm -rf /: not allowed";
  r.plan = Plan{"/x/shop", AgentKind::Codex, "fix it", "total right", std::string("make test")};
  r.command = "codex exec 'fix it'";
  return r;
}

TEST(TaskRecordsReport, WritesEveryKeyInOrderWithNulls) {
  auto text = report_to_json(bare_report());
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // Keys come out in a fixed field order. Absent optionals are written as null instead of being
  // left out, and zero and false values are written too.
  EXPECT_EQ(*text,
            R"({"id":"id-1","task":"t","project":"/p","brain":"b","agent":"pi","status":"dry-run","files_changed":0,)"
            R"("tests":null,"retried":false,"worktree":null,"branch":null,"receipt":null,"summary":null,)"
            R"("unverified":null,"plan":{"project":"/p","agent":"pi","prompt":"p","done_when":"d","test_command":null},)"
            R"("command":null})");
}

TEST(TaskRecordsReport, RoundTrips) {
  // Both extremes must read back equal to what was written.
  for (const Report& r : {full_report(), bare_report()}) {
    auto text = report_to_json(r);
    ASSERT_TRUE(text.ok());
    auto back = report_from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, r) << *text;
  }
}

TEST(TaskRecordsReport, PathNotUtf8FailsTheWrite) {
  Report r = bare_report();
  // A lone 0xff byte is not valid UTF-8, so the path cannot become a JSON string.
  r.worktree = std::filesystem::path(std::string("/x/\xff"));
  auto text = report_to_json(r);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  // report_to_value refuses the same path and returns an empty result instead of an error.
  EXPECT_FALSE(report_to_value(r).has_value());
}

TEST(TaskRecordsReport, ReadingCases) {
  const std::string plan(kPlanText);
  // base leaves off the braces so that cases can add fields after it.
  const std::string base = R"("id":"i","task":"t","project":"/p","brain":"b","agent":"codex","status":"done",)"
                           R"("files_changed":1,"retried":false,"plan":)" + plan;
  struct Case {
    std::string text;
    std::string error;  // part of the error; empty: reads
  };
  // In Report, unknown keys are ignored, even the extra "why" inside tests. A negative
  // files_changed fails. The array form needs exactly 16 elements, and tests may itself be the
  // array [command, passed]. Leading whitespace is accepted, and trailing text fails.
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"  {" + base + R"(,"facts":[{"key":"a"}],"extra":{"deep":[1,2]}})", ""},
      {"{" + base + R"(,"summary":null,"tests":{"command":"c","passed":true,"why":1}})", ""},
      {R"({"id":"i","task":"t","project":"/p","brain":"b","agent":"codex","status":"done","files_changed":1,"plan":)" +
           plan + "}",
       "missing field `retried`"},
      {"{" + base + R"(,"id":"again"})", "duplicate field `id`"},
      {"{" + base + "} x", "trailing"},
      {R"({"id":"i","task":"t","project":"/p","brain":"b","agent":"codex","status":"finished","files_changed":1,)"
       R"("retried":false,"plan":)" + plan + "}",
       "unknown variant `finished`, expected one of `done`, `failed`, `dry-run`"},
      {R"({"id":"i","task":"t","project":"/p","brain":"b","agent":"codex","status":"done","files_changed":-1,)"
       R"("retried":false,"plan":)" + plan + "}",
       "files_changed"},
      {R"(["i","t","/p","b","codex","done",1,null,false,null,null,null,null,null,)" + plan + ",null]", ""},
      {R"(["i","t","/p","b","codex","done",1,null,false,null,null,null,null,null,)" + plan + "]",
       "invalid length 15, expected struct Report with 16 elements"},
      {R"(["i","t","/p","b","codex","done",1,null,false,null,null,null,null,null,)" + plan + ",null,1]",
       "invalid length 17"},
      {R"(["i","t","/p","b","codex","done",1,["make",true],false,null,null,null,null,null,)" + plan + ",null]", ""},
      {"\"report\"", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = report_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Only the fact of failure is checked for trailing text, not its message.
      if (c.error != "trailing") {
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      }
    }
  }
}

TEST(TaskRecordsReport, AbsentSummaryAndArrayTests) {
  // The agent comes as a one-key object and the worktree string becomes a path. A null summary
  // reads as absent.
  auto r = report_from_json(
      R"(["i","t","/p","b",{"codex":null},"failed",2,["make",false],true,"/w","br",null,null,null,)" +
      std::string(kPlanText) + ",\"cmd\"]");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->agent, AgentKind::Codex);
  EXPECT_EQ(r->tests, (TestSummary{"make", false}));
  EXPECT_EQ(r->worktree, std::filesystem::path("/w"));
  EXPECT_FALSE(r->summary.has_value());
  EXPECT_EQ(r->command, "cmd");
}

TEST(TaskRecordsPlan, ReadingCases) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike Report, Plan rejects unknown fields. Agent names are case-sensitive in both spellings.
  // The object spelling needs exactly one key, and its value must be null.
  const std::vector<Case> cases = {
      {std::string(kPlanText), ""},
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y"})", ""},
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y","test_command":null})", ""},
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y","why":"z"})",
       "unknown field `why`, expected one of `project`, `agent`, `prompt`, `done_when`, `test_command`"},
      {R"({"project":"/p","agent":"claude","prompt":"x"})", "missing field `done_when`"},
      {R"({"project":"/p","project":"/q","agent":"claude","prompt":"x","done_when":"y"})", "duplicate field `project`"},
      {R"(["/p","claude","x","y",null])", ""},
      {R"(["/p","claude","x","y"])", "invalid length 4, expected struct Plan with 5 elements"},
      {R"({"project":"/p","agent":"Claude","prompt":"x","done_when":"y"})", "unknown variant `Claude`"},
      {R"({"project":"/p","agent":{"codex":null},"prompt":"x","done_when":"y"})", ""},
      {R"({"project":"/p","agent":{"codex":1},"prompt":"x","done_when":"y"})", "invalid type"},
      {R"({"project":"/p","agent":{"codex":null,"pi":null},"prompt":"x","done_when":"y"})", "invalid type"},
      {R"({"project":"/p","agent":{"Codex":null},"prompt":"x","done_when":"y"})", "unknown variant `Codex`"},
      {R"({"project":"/p","agent":7,"prompt":"x","done_when":"y"})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto p = plan_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(p.ok()) << c.text << ": " << p.error().to_string();
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_NE(p.error().to_string().find(c.error), std::string::npos) << p.error().to_string();
    }
  }
}

TEST(TaskRecordsPlan, AgentSpellingsReadAsTheirKind) {
  // Every agent in kAllAgents must read back as itself from both the string spelling and the
  // object spelling.
  for (AgentKind kind : kAllAgents) {
    const std::string name(agent_kind_name(kind));
    for (const std::string& agent : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
      auto p = plan_from_json(R"({"project":"/p","agent":)" + agent + R"(,"prompt":"x","done_when":"y"})");
      ASSERT_TRUE(p.ok()) << agent;
      EXPECT_EQ(p->agent, kind);
    }
  }
}

// plan_to_json builds a generic value whose text form sorts keys, while plan_to_json_text keeps
// field order.
TEST(TaskRecordsPlan, GenericValueSortsItsKeys) {
  Plan plan{"/p", AgentKind::Kilo, "do", "done", std::nullopt};
  auto text = json_to_string(plan_to_json(plan));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"agent":"kilo","done_when":"done","project":"/p","prompt":"do","test_command":null})");
  EXPECT_EQ(plan_to_json_text(plan), R"({"project":"/p","agent":"kilo","prompt":"do","done_when":"done","test_command":null})");
}

TEST(TaskRecordsFactList, ReadingCases) {
  struct Case {
    std::string text;
    size_t facts;  // SIZE_MAX: fails
  };
  // A fact reads as an object or a two-element array, and extra fact keys are ignored. The list
  // itself rejects an extra top-level key and an array form with the wrong length.
  const std::vector<Case> cases = {
      {R"({"facts":[{"key":"a","value":"b"},["c","d"]]})", 2},
      {R"({"facts":[{"key":"a","value":"b","why":"skipped"}]})", 1},
      {R"([[["a","b"]]])", 1},
      {R"({"facts":[]})", 0},
      {R"({"facts":[],"more":1})", SIZE_MAX},
      {R"({})", SIZE_MAX},
      {R"({"facts":[{"key":"a"}]})", SIZE_MAX},
      {R"({"facts":[["a"]]})", SIZE_MAX},
      {R"([[],[]])", SIZE_MAX},
      {R"({"facts":"a"})", SIZE_MAX},
  };
  for (const auto& c : cases) {
    auto list = fact_list_from_json(c.text);
    if (c.facts == SIZE_MAX) {
      EXPECT_FALSE(list.ok()) << c.text;
    } else {
      ASSERT_TRUE(list.ok()) << c.text << ": " << list.error().to_string();
      EXPECT_EQ(list->facts.size(), c.facts) << c.text;
    }
  }
}

TEST(TaskRecordsExtract, FirstBalancedObject) {
  struct Case {
    std::string text;
    std::optional<std::string> object;
  };
  // Braces and brackets inside strings are skipped, along with escaped quotes and an escaped
  // backslash. The first complete object wins. A stray leading close brace is passed over. An
  // object that is never closed gives nullopt.
  const std::vector<Case> cases = {
      {"no braces", std::nullopt},
      {"say {\"a\":1} then", "{\"a\":1}"},
      {R"(x {"a":"} not the end","b":{"c":2}} y {"d":3})", R"({"a":"} not the end","b":{"c":2}})"},
      {R"({"a":"quote \" and brace }"} z)", R"({"a":"quote \" and brace }"})"},
      {R"({"a":"backslash \\"} z)", R"({"a":"backslash \\"})"},
      {R"({"open": {"inner":1} never closed)", std::nullopt},
      {"{} {\"second\":1}", "{}"},
      {R"({"list":[{"a":1}, "]"]})", R"({"list":[{"a":1}, "]"]})"},
      {"}{\"a\":1}", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    auto found = extract_json_object(c.text);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.object) << c.text;
  }
}

// Reports live at dot/reports/<id>.json. A whole report with a trailing newline reads back. A
// half-written file, a second value after the report, invalid UTF-8 and a missing file all give
// nothing.
TEST(TaskRecordsReportFile, ReadsOnlyWholeReports) {
  test::TempDir home;
  const Report r = full_report();
  auto text = report_to_json(r);
  ASSERT_TRUE(text.ok());
  home.write("dot/reports/whole.json", *text + "\n");
  home.write("dot/reports/half.json", text->substr(0, text->size() / 2));
  home.write("dot/reports/trailing.json", *text + " {}");
  home.write("dot/reports/latin1.json", std::string("{\"id\":\"\xe9\"}"));
  auto whole = dot_report_read(home.path(), "whole");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, r);
  for (const char* id : {"half", "trailing", "latin1", "missing"}) EXPECT_FALSE(dot_report_read(home.path(), id)) << id;
}

}  // namespace
}  // namespace qh
