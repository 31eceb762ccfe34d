/*
 * Exercises the configuration loader from the key registry through to provider settings. It covers
 * parsing TOML text into typed values or located problems, reading files from disk, and layering
 * the user file, project file and environment. It also covers finding the project file from a
 * checkout. Environment lookups are injected through env_of, so most tests never touch the process
 * environment. Tests typically build files in a TempDir, call load_config or parse_config_text,
 * and then inspect the returned variant. The variant holds either an EffectiveConfig of entries
 * with their sources or the list of ConfigProblem values.
 */
#include "config/config_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds an EnvLookup over a fixed map that the lambda owns by move. A name mapped to an empty
// string reports nullopt exactly like an absent name, so {"X", ""} behaves as if X were unset.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// Searches by exact key and throws instead of returning null, so a misspelled key in a test fails
// loudly rather than dereferencing nothing.
const ConfigEntry& entry(const EffectiveConfig& c, std::string_view key) {
  for (const auto& e : c.entries) {
    if (e.spec->key == key) return e;
  }
  throw std::runtime_error("no such key");
}

// Gives an empty vector when the load succeeded, so a test that expects N problems sees a count of
// 0 on an unexpected success.
std::vector<ConfigProblem> problems_of(const ConfigLoad& load) {
  if (auto* p = std::get_if<std::vector<ConfigProblem>>(&load)) return *p;
  return {};
}

// Checks CONFIG_KEYS against facts derived from its own rows: key order, the section list, the
// keys a project file may set, and the counts of environment-mapped and reserved keys.
TEST(ConfigRegistry, TableIsSortedAndItsDerivedFactsHold) {
  ASSERT_EQ(CONFIG_KEYS.size(), 18u);
  std::vector<std::string_view> sections;
  std::set<std::string_view> project_keys, env_keys;
  for (size_t i = 0; i < CONFIG_KEYS.size(); ++i) {
    const auto& spec = CONFIG_KEYS[i];
    if (i) {
      // Strict less-than also rules out duplicate keys.
      EXPECT_LT(CONFIG_KEYS[i - 1].key, spec.key);
    }
    // The section is the text before the first dot. For a key without a dot, find returns npos and
    // substr clamps, so the section is the whole key.
    auto section = spec.key.substr(0, spec.key.find('.'));
    // Sorted keys keep each section's keys contiguous, so comparing only with the last pushed
    // section collects each section once. For example, auth, jobs, jobs, log gives auth, jobs,
    // log.
    if (sections.empty() || sections.back() != section) sections.push_back(section);
    if (spec.project) project_keys.insert(spec.key);
    if (spec.env_var) env_keys.insert(spec.key);
    // Round trips: looking up a key by name returns the address of this very row, and the index of
    // a spec is its position in the table.
    EXPECT_EQ(config_key_find(spec.key), &spec);
    EXPECT_EQ(config_key_index(spec), i);
  }
  auto declared = config_sections();
  EXPECT_EQ(std::vector<std::string_view>(declared.begin(), declared.end()), sections);
  EXPECT_EQ(project_keys, (std::set<std::string_view>{"jobs.max_handoffs", "jobs.timeout_seconds",
                                                      "providers.priority", "providers.timeout_seconds"}));
  EXPECT_EQ(env_keys.size(), 7u);
  size_t reserved = 0;
  // reserved() yields a bool, which adds as 0 or 1.
  for (const auto& spec : CONFIG_KEYS) reserved += spec.reserved();
  // Ten keys have no consumer at all; telemetry.enabled names "nothing" as
  // its reader but is not reserved.
  EXPECT_EQ(reserved, 10u);
  EXPECT_FALSE(config_key_find("telemetry.enabled")->reserved());
  // Keys match exactly.
  EXPECT_EQ(config_key_find("Jobs.Timeout_Seconds"), nullptr);
  // paths.data_dir has no row in the table, yet parse_config_text still gives it a message of its
  // own (see the file cases below).
  EXPECT_EQ(config_key_find("paths.data_dir"), nullptr);
}

// With an empty home and no variables, every entry comes from its default, and the entries appear
// in table order.
TEST(ConfigLoad, NothingSetGivesTheDefaults) {
  TempDir home;
  auto load = load_config(home.path(), std::nullopt, env_of({}));
  ASSERT_TRUE(std::holds_alternative<EffectiveConfig>(load));
  const auto& config = std::get<EffectiveConfig>(load);
  ASSERT_EQ(config.entries.size(), 18u);
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(config.entries[i].spec, &CONFIG_KEYS[i]);
    EXPECT_TRUE(std::holds_alternative<ConfigSourceDefault>(config.entries[i].source));
  }
  EXPECT_EQ(entry(config, "jobs.timeout_seconds").value, ConfigValue(int64_t{3600}));
  EXPECT_EQ(entry(config, "providers.priority").value, ConfigValue(std::vector<std::string>{"claude"}));
  // A monostate value means the key has no default value at all.
  EXPECT_EQ(entry(config, "jobs.concurrency").value, ConfigValue(std::monostate{}));
  EXPECT_EQ(entry(config, "telemetry.enabled").value, ConfigValue(false));
  // The user path is reported even though no file exists there.
  EXPECT_EQ(config.user_config_path, home.path() / "config.toml");
  EXPECT_FALSE(config.project_config_path.has_value());
}

TEST(ConfigLoad, EnvironmentBeatsProjectBeatsUser) {
  TempDir t;
  fs::path home = t.path() / "home";
  t.write("home/config.toml", "[jobs]\ntimeout_seconds = 600\nconcurrency = 4\n");
  fs::path project = t.write("repo/.quillhart/config.toml", "# project\n[jobs]\ntimeout_seconds = 900\n");

  // The environment value 1200 beats both files.
  auto with_env = load_config(home, project, env_of({{"QUILLHART_JOBS_TIMEOUT_SECONDS", "1200"}}));
  ASSERT_TRUE(std::holds_alternative<EffectiveConfig>(with_env));
  const auto& a = entry(std::get<EffectiveConfig>(with_env), "jobs.timeout_seconds");
  EXPECT_EQ(a.value, ConfigValue(int64_t{1200}));
  EXPECT_EQ(a.source, ConfigSource(ConfigSourceEnv{"QUILLHART_JOBS_TIMEOUT_SECONDS"}));

  auto without = load_config(home, project, env_of({}));
  const auto& config = std::get<EffectiveConfig>(without);
  const auto& b = entry(config, "jobs.timeout_seconds");
  EXPECT_EQ(b.value, ConfigValue(int64_t{900}));
  // The third field marks the file as the project layer, which display_config_source renders as
  // "project".
  EXPECT_EQ(b.source, ConfigSource(ConfigSourceFile{project, 3, true}));
  EXPECT_EQ(display_config_source(b.source), "project " + project.string() + ":3");
  // Only the user file sets concurrency, so it keeps the user value while timeout takes the
  // project value: layering is decided per key, not per file.
  const auto& c = entry(config, "jobs.concurrency");
  EXPECT_EQ(c.value, ConfigValue(int64_t{4}));
  EXPECT_EQ(display_config_source(c.source), "user " + (home / "config.toml").string() + ":3");
  EXPECT_EQ(config.project_config_path, project);
}

// A standard table, a dotted key and an inline table are three spellings that must give the same
// single value.
TEST(ConfigLoad, EquivalentFormsOfWritingAKey) {
  const char* forms[] = {
      "[jobs]\ntimeout_seconds = 600\n",
      "jobs.timeout_seconds = 600\n",
      "jobs = { timeout_seconds = 600 }\n",
  };
  for (const char* text : forms) {
    auto parsed = parse_config_text("c.toml", text, false);
    // gtest evaluates the streamed message only on failure, so problems[0] is read only when the
    // list is not empty.
    ASSERT_TRUE(parsed.problems.empty()) << text << parsed.problems[0].message;
    ASSERT_EQ(parsed.values.size(), 1u);
    EXPECT_EQ(parsed.values[0].spec->key, "jobs.timeout_seconds");
    EXPECT_EQ(parsed.values[0].value, ConfigValue(int64_t{600}));
  }
}

// One parse of a single text. The location is relative to the name "c.toml", and an empty location
// means the text must be accepted.
struct FileCase {
  const char* text;
  bool project;
  const char* location;  // after "c.toml"; empty when the text is accepted
  const char* message;
};

// Locations are line:column, counted in bytes from 1, and point at the leaf part of a dotted key.
// In "retention.keep" the ten bytes "retention." put keep at column 11. In the last case "/café"
// holds a two-byte letter, which moves "bad" to column 32. The project flag decides whether a key
// is allowed: retention.keep is rejected in a project file, while providers.priority is accepted.
TEST(ConfigLoad, FileProblemsAndTheirLocations) {
  const FileCase cases[] = {
      {"[jobs]\ntimeout_seconds = \"600\"\n", false, ":2:1", "`jobs.timeout_seconds` must be an integer, not a string"},
      {"[jobs]\ntimeout_seconds = 0\n", false, ":2:1", "`jobs.timeout_seconds` must be 1\u201310800, not 0"},
      {"[jobs]\ntimeout_seconds = 1.5\n", false, ":2:1", "`jobs.timeout_seconds` must be an integer, not a float"},
      {"[jobs]\ntimeout_seconds = [1]\n", false, ":2:1", "`jobs.timeout_seconds` must be an integer, not a array"},
      {"[jobs]\ntimeout_seconds = {a = 1}\n", false, ":2:1",
       "`jobs.timeout_seconds` must be an integer, not a inline table"},
      {"[jobs]\ntimeout_seconds = 1979-05-27\n", false, ":2:1",
       "`jobs.timeout_seconds` must be an integer, not a datetime"},
      {"jobs = 3\n", false, ":1:1", "`jobs` is a section; write [jobs] and put its keys below it"},
      {"[[jobs]]\nconcurrency = 1\n", false, ":1:3", "`jobs` is a section; write [jobs] and put its keys below it"},
      {"[jobs.timeout_seconds]\n", false, ":1:7", "`jobs.timeout_seconds` must be a value, not a table"},
      {"[[jobs.timeout_seconds]]\n", false, ":1:8", "`jobs.timeout_seconds` must be a value, not a table"},
      {"[jobs]\nparallel = 2\n", false, ":2:1",
       "unknown key `jobs.parallel`; [jobs] accepts: concurrency, max_handoffs, timeout_seconds"},
      {"colour = \"red\"\n", false, ":1:1",
       "unknown section `colour`; known sections: auth, jobs, log, paths, providers, retention, server, telemetry, "
       "update"},
      {"[providers]\npaths.gemini = \"/x\"\n", false, ":2:7",
       "unknown key `providers.paths.gemini`; [providers] accepts: paths.claude, paths.codex, priority, "
       "timeout_seconds"},
      {"[paths]\ndata_dir = \"/x\"\n", false, ":2:1",
       "`paths.data_dir` cannot be set in config.toml because the file lives inside it; set QUILLHART_HOME instead"},
      {"retention.keep = 3\n", true, ":1:11",
       "`retention.keep` can only be set in the user config ($QUILLHART_HOME/config.toml)"},
      {"providers.priority = [\"codex\", \"claude\"]\n", true, "", ""},
      {"retention.keep = 0\n", false, "", ""},
      {"retention.older_than_days = 0\n", false, ":1:11", "`retention.older_than_days` must be 1\u20133650, not 0"},
      {"jobs.max_handoffs = 2\n", false, ":1:6", "`jobs.max_handoffs` must be 0\u20131, not 2"},
      {"providers.priority = []\n", false, ":1:11",
       "`providers.priority` lists one or two distinct providers, first choice first"},
      {"providers.priority = [\"claude\", \"claude\"]\n", false, ":1:11",
       "`providers.priority` lists one or two distinct providers, first choice first"},
      {"providers.priority = [\"claude\", \"codex\", \"claude\"]\n", false, ":1:11",
       "`providers.priority` lists one or two distinct providers, first choice first"},
      {"providers.priority = [\"claude\", \"gemini\"]\n", false, ":1:11",
       "`providers.priority`: unknown provider \"gemini\"; use claude or codex"},
      {"providers.priority = \"claude\"\n", false, ":1:11", "`providers.priority` must be a list of names, e.g. [\"claude\"]"},
      {"providers.priority = [1]\n", false, ":1:11", "`providers.priority` must be a list of names, e.g. [\"claude\"]"},
      {"log.level = \"INFO\"\n", false, ":1:5", "`log.level` must be one of error, warn, info, debug, trace, not \"INFO\""},
      {"log.level = \"off\"\n", false, ":1:5", "`log.level` must be one of error, warn, info, debug, trace, not \"off\""},
      {"log.level = 3\n", false, ":1:5", "`log.level` must be a string"},
      {"server.bind = \"localhost:0\"\n", false, ":1:8", "`server.bind` must be host:port, e.g. 127.0.0.1:8090"},
      {"server.bind = \":8090\"\n", false, ":1:8", "`server.bind` must be host:port, e.g. 127.0.0.1:8090"},
      {"server.bind = \"localhost:http\"\n", false, ":1:8", "`server.bind` must be host:port, e.g. 127.0.0.1:8090"},
      {"server.bind = \"localhost:65536\"\n", false, ":1:8", "`server.bind` must be host:port, e.g. 127.0.0.1:8090"},
      {"server.bind = \"localhost:-1\"\n", false, ":1:8", "`server.bind` must be host:port, e.g. 127.0.0.1:8090"},
      {"server.bind = \"[::1]:8090\"\n", false, "", ""},
      {"server.bind = \"localhost:+8090\"\n", false, "", ""},
      {"telemetry.enabled = true\n", false, ":1:11",
       "`telemetry.enabled` cannot be true: Quillhart sends no telemetry, so there is nothing to enable"},
      {"telemetry.enabled = false\n", false, "", ""},
      {"retention.include_evidence = \"yes\"\n", false, ":1:11", "`retention.include_evidence` must be true or false"},
      {"auth.store_dir = \"\"\n", false, ":1:6", "`auth.store_dir` must be a path of 1\u20134096 printable characters"},
      {"auth.store_dir = \"a\\u0085b\"\n", false, ":1:6",
       "`auth.store_dir` must be a path of 1\u20134096 printable characters"},
      {"auth.store_dir = \"a\\tb\"\n", false, ":1:6", "`auth.store_dir` must be a path of 1\u20134096 printable characters"},
      {"auth.store_dir = \"/caf\u00e9\"\n", false, "", ""},
      // Columns count bytes: the two-byte letter before the key moves it by two.
      {"\"\u00e9\" = 1\n", false, ":1:1", "unknown section `\u00e9`; known sections: auth, jobs, log, paths, providers, "
                                          "retention, server, telemetry, update"},
      {"auth = { store_dir = \"/caf\u00e9\", bad = 1 }\n", false, ":1:32",
       "unknown key `auth.bad`; [auth] accepts: store_dir"},
  };
  // Each case is parsed alone, so no problem from one text can leak into another.
  for (const auto& c : cases) {
    auto parsed = parse_config_text("c.toml", c.text, c.project);
    if (std::string(c.location).empty()) {
      EXPECT_TRUE(parsed.problems.empty()) << c.text << ": " << parsed.problems[0].message;
      EXPECT_EQ(parsed.values.size(), 1u) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.problems.empty()) << c.text;
    // A single problem drops every value of the file, not just the bad key.
    EXPECT_TRUE(parsed.values.empty()) << "a file with problems yields no values: " << c.text;
    EXPECT_EQ(parsed.problems[0].location, std::string("c.toml") + c.location) << c.text;
    if (c.message) {
      EXPECT_EQ(parsed.problems[0].message, c.message) << c.text;
    }
  }
}

// Parsing does not stop at the first problem. The four problems are zeta as an unknown section at
// 1:1, parallel as an unknown key at 3:1, a range error at 4:1, and [alpha] at 5:2, just after its
// bracket.
TEST(ConfigLoad, EveryProblemOfAFileIsReportedInDocumentOrder) {
  auto parsed = parse_config_text("c.toml", "zeta = 1\n[jobs]\nparallel = 2\ntimeout_seconds = 0\n[alpha]\n", false);
  ASSERT_EQ(parsed.problems.size(), 4u);
  EXPECT_EQ(parsed.problems[0].location, "c.toml:1:1");
  EXPECT_EQ(parsed.problems[1].location, "c.toml:3:1");
  EXPECT_EQ(parsed.problems[2].location, "c.toml:4:1");
  EXPECT_EQ(parsed.problems[3].location, "c.toml:5:2");
}

TEST(ConfigLoad, SyntaxErrorIsOneLocatedProblem) {
  auto parsed = parse_config_text("c.toml", "[jobs]\ntimeout_seconds = \n", false);
  ASSERT_EQ(parsed.problems.size(), 1u);
  // Only the line is pinned; the column and wording come from the TOML library.
  EXPECT_EQ(parsed.problems[0].location.rfind("c.toml:2:", 0), 0u) << parsed.problems[0].location;
  EXPECT_FALSE(parsed.problems[0].message.empty());
  // A c_str copy stops at the first NUL byte, so this equality shows the message contains no
  // embedded NUL.
  EXPECT_EQ(parsed.problems[0].message, std::string(parsed.problems[0].message.c_str()));
  EXPECT_NE(parsed.problems[0].message.back(), '\n');
}

// Environment text is parsed per key type and located as "env VAR". Integers accept surrounding
// blanks and a plus sign, and an overflowing number is reported as not an integer. The priority
// list is comma-separated with blanks trimmed, so a trailing comma yields an empty name. Booleans
// accept "1" and "false" but reject "TRUE".
TEST(ConfigLoad, EnvironmentOverrides) {
  struct EnvCase {
    const char* var;
    const char* text;
    std::optional<ConfigValue> value;  // nothing: a problem is expected
    const char* message;
  };
  const EnvCase cases[] = {
      {"QUILLHART_JOBS_TIMEOUT_SECONDS", " 42 ", ConfigValue(int64_t{42}), nullptr},
      {"QUILLHART_JOBS_TIMEOUT_SECONDS", "+42", ConfigValue(int64_t{42}), nullptr},
      {"QUILLHART_JOBS_TIMEOUT_SECONDS", "abc", std::nullopt, "`jobs.timeout_seconds` must be an integer"},
      {"QUILLHART_JOBS_TIMEOUT_SECONDS", "-5", std::nullopt, "`jobs.timeout_seconds` must be 1\u201310800, not -5"},
      {"QUILLHART_JOBS_TIMEOUT_SECONDS", "99999999999999999999", std::nullopt,
       "`jobs.timeout_seconds` must be an integer"},
      {"QUILLHART_PROVIDERS_PRIORITY", "codex, claude", ConfigValue(std::vector<std::string>{"codex", "claude"}),
       nullptr},
      {"QUILLHART_PROVIDERS_PRIORITY", "claude,", std::nullopt,
       "`providers.priority`: unknown provider \"\"; use claude or codex"},
      {"QUILLHART_PROVIDERS_PRIORITY", "claude,claude", std::nullopt,
       "`providers.priority` lists one or two distinct providers, first choice first"},
      {"QUILLHART_RETENTION_INCLUDE_EVIDENCE", "1", ConfigValue(true), nullptr},
      {"QUILLHART_RETENTION_INCLUDE_EVIDENCE", "false", ConfigValue(false), nullptr},
      {"QUILLHART_RETENTION_INCLUDE_EVIDENCE", "TRUE", std::nullopt,
       "`retention.include_evidence` must be true or false"},
      {"QUILLHART_RETENTION_KEEP", "0", ConfigValue(int64_t{0}), nullptr},
  };
  TempDir home;
  for (const auto& c : cases) {
    // Each case loads with only its own variable set and no files in home.
    auto load = load_config(home.path(), std::nullopt, env_of({{c.var, c.text}}));
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<EffectiveConfig>(load)) << c.var << "=" << c.text;
      bool seen = false;
      for (const auto& e : std::get<EffectiveConfig>(load).entries) {
        // Finds the entry by its environment variable rather than by key, so the case table needs
        // no key names.
        if (e.spec->env_var == std::optional<std::string_view>(c.var)) {
          EXPECT_EQ(e.value, *c.value) << c.text;
          EXPECT_EQ(display_config_source(e.source), std::string("env ") + c.var);
          seen = true;
        }
      }
      EXPECT_TRUE(seen);
    } else {
      auto problems = problems_of(load);
      ASSERT_EQ(problems.size(), 1u) << c.var << "=" << c.text;
      EXPECT_EQ(problems[0].location, std::string("env ") + c.var);
      EXPECT_EQ(problems[0].message, c.message);
    }
  }
}

// Reads the real process environment, which is why this test alone uses setenv. Both the empty
// value and a value that is not UTF-8 count as unset, while blanks are kept and only trimmed later
// during parsing.
TEST(ConfigLoad, EmptyVariableCountsAsUnset) {
  ::setenv("QUILLHART_TEST_CONFIG_EMPTY", "", 1);
  EXPECT_FALSE(read_env_var_text("QUILLHART_TEST_CONFIG_EMPTY").has_value());
  ::setenv("QUILLHART_TEST_CONFIG_EMPTY", "\xff", 1);
  EXPECT_FALSE(read_env_var_text("QUILLHART_TEST_CONFIG_EMPTY").has_value());
  ::setenv("QUILLHART_TEST_CONFIG_EMPTY", " x ", 1);
  EXPECT_EQ(read_env_var_text("QUILLHART_TEST_CONFIG_EMPTY"), std::optional<std::string>(" x "));
  ::unsetenv("QUILLHART_TEST_CONFIG_EMPTY");
}

// A failing layer does not stop the load: the problems from the user file, the project file and
// the environment come back together, in that order.
TEST(ConfigLoad, ProblemsOfAllLayersComeTogetherInLayerOrder) {
  TempDir t;
  t.write("home/config.toml", "colour = 1\n");
  fs::path project = t.write("p/.quillhart/config.toml", "retention.keep = 1\n");
  auto problems = problems_of(
      load_config(t.path() / "home", project, env_of({{"QUILLHART_RETENTION_KEEP", "x"}})));
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].location, (t.path() / "home" / "config.toml").string() + ":1:1");
  // Column 11 points at keep, which a project file may not set.
  EXPECT_EQ(problems[1].location, project.string() + ":1:11");
  EXPECT_EQ(problems[2].location, "env QUILLHART_RETENTION_KEEP");
}

// The size limit is inclusive: 65537 bytes are rejected and exactly 65536 are accepted. Whole-file
// problems are located by the bare path, with no line or column.
TEST(ConfigFile, WholeFileProblems) {
  TempDir t;
  fs::path big = t.write("big.toml", std::string(65537, '#'));
  auto r = read_config_file(big);
  ASSERT_TRUE(std::holds_alternative<ConfigProblem>(r));
  EXPECT_EQ(std::get<ConfigProblem>(r), (ConfigProblem{big.string(), "is larger than 65536 bytes"}));

  fs::path exact = t.write("exact.toml", std::string(65536, '#'));
  EXPECT_TRUE(std::holds_alternative<std::string>(read_config_file(exact)));

  fs::create_directories(t.path() / "dir.toml");
  r = read_config_file(t.path() / "dir.toml");
  ASSERT_TRUE(std::holds_alternative<ConfigProblem>(r));
  EXPECT_EQ(std::get<ConfigProblem>(r).message, "is not a regular file");

  // A FIFO gets the same rejection as a directory.
  ASSERT_EQ(::mkfifo((t.path() / "fifo.toml").c_str(), 0600), 0);
  r = read_config_file(t.path() / "fifo.toml");
  ASSERT_TRUE(std::holds_alternative<ConfigProblem>(r));
  EXPECT_EQ(std::get<ConfigProblem>(r).message, "is not a regular file");

  fs::path bad = t.write("bad.toml", "a = \"\xff\"\n");
  r = read_config_file(bad);
  ASSERT_TRUE(std::holds_alternative<ConfigProblem>(r));
  // The message is a fixed prefix followed by detail from the decoder.
  EXPECT_EQ(std::get<ConfigProblem>(r).message.rfind("is not UTF-8 text: ", 0), 0u);

  // A missing file is its own result, not a problem; a missing user file leaves the defaults in
  // place.
  EXPECT_TRUE(std::holds_alternative<ConfigFileMissing>(read_config_file(t.path() / "none.toml")));

  // A symbolic link is followed, and a dangling one is no file.
  fs::path real = t.write("real.toml", "retention.keep = 7\n");
  // The link is followed, so the text read is the target's.
  fs::create_symlink(real, t.path() / "link.toml");
  r = read_config_file(t.path() / "link.toml");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "retention.keep = 7\n");
  fs::create_symlink(t.path() / "gone", t.path() / "dangling.toml");
  // A link to a target that does not exist reads as a missing file, not as an error.
  EXPECT_TRUE(std::holds_alternative<ConfigFileMissing>(read_config_file(t.path() / "dangling.toml")));
}

TEST(ConfigFile, UnreadableFileIsAProblemNotACrash) {
  // Permission bits do not stop root from reading, so the test cannot fail the read as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir t;
  fs::path p = t.write("locked.toml", "x = 1\n");
  fs::permissions(p, fs::perms::none);
  auto r = read_config_file(p);
  ASSERT_TRUE(std::holds_alternative<ConfigProblem>(r));
  EXPECT_EQ(std::get<ConfigProblem>(r).message.rfind("cannot read: ", 0), 0u);
}

// A user path that is a directory gives exactly one problem and nothing else.
TEST(ConfigLoad, UserFileThatIsADirectoryStopsTheLoad) {
  TempDir t;
  fs::create_directories(t.path() / "config.toml");
  auto problems = problems_of(load_config(t.path(), std::nullopt, env_of({})));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], (ConfigProblem{(t.path() / "config.toml").string(), "is not a regular file"}));
}

// The walk goes up from the start directory to the nearest directory holding .git, whether .git is
// a directory or a file. Only that directory's .quillhart/config.toml is considered.
TEST(ProjectConfig, FoundAtTheCheckoutRootOnly) {
  TempDir t;
  fs::path home = t.path() / "qh-home";
  fs::create_directories(home);
  fs::create_directories(t.path() / "repo/.git");
  fs::path file = t.write("repo/.quillhart/config.toml", "");
  fs::create_directories(t.path() / "repo/src/deep");

  // Starting at the root and starting deep inside it find the same file.
  EXPECT_EQ(find_project_config(home, t.path() / "repo"), file);
  EXPECT_EQ(find_project_config(home, t.path() / "repo/src/deep"), file);

  // A nested checkout stops the walk at its own root, which has no file.
  fs::create_directories(t.path() / "repo/sub/.git");
  EXPECT_EQ(find_project_config(home, t.path() / "repo/sub"), std::nullopt);

  // A linked worktree's .git is a file and still marks the root.
  t.write("wt/.git", "gitdir: /elsewhere\n");
  fs::path wt_file = t.write("wt/.quillhart/config.toml", "");
  EXPECT_EQ(find_project_config(home, t.path() / "wt"), wt_file);

  // No checkout, no project file; a missing start directory too.
  fs::create_directories(t.path() / "plain");
  EXPECT_EQ(find_project_config(home, t.path() / "plain"), std::nullopt);
  EXPECT_EQ(find_project_config(home, t.path() / "missing"), std::nullopt);

  // A link to a regular file counts; a directory does not.
  fs::create_directories(t.path() / "linked/.git");
  fs::create_directories(t.path() / "linked/.quillhart");
  fs::create_symlink(file, t.path() / "linked/.quillhart/config.toml");
  // The link's own path is returned, not the path of its target.
  EXPECT_EQ(find_project_config(home, t.path() / "linked"), t.path() / "linked/.quillhart/config.toml");
  fs::create_directories(t.path() / "dirfile/.git");
  fs::create_directories(t.path() / "dirfile/.quillhart/config.toml");
  // A directory named config.toml is not a project file.
  EXPECT_EQ(find_project_config(home, t.path() / "dirfile"), std::nullopt);
}

// Any checkout inside the data home gives no project file. An explicitly named directory there is
// an error rather than an empty result.
TEST(ProjectConfig, NeverReadFromInsideTheDataHome) {
  TempDir t;
  fs::path home = t.path() / "qh-home";
  fs::create_directories(home / "maintenance-work/clone/.git");
  t.write("qh-home/maintenance-work/clone/.quillhart/config.toml", "");
  EXPECT_EQ(find_project_config(home, home / "maintenance-work/clone"), std::nullopt);

  auto r = resolve_project_config(home, home / "maintenance-work/clone", t.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), (home / "maintenance-work/clone").string() +
                                     " is inside $QUILLHART_HOME; job clones are never read as project config");

  // A sibling whose name merely starts like the data home is outside it.
  fs::create_directories(t.path() / "qh-home2/.git");
  fs::path sibling = t.write("qh-home2/.quillhart/config.toml", "");
  // The containment test compares path components, so qh-home2 is outside qh-home even though its
  // name starts with that string.
  EXPECT_EQ(find_project_config(home, t.path() / "qh-home2"), sibling);
}

// Here the checkout root's .quillhart/config.toml is also the user file home/config.toml. Finding
// nothing keeps one file from being read as two layers.
TEST(ProjectConfig, TheUserFileIsNeverAlsoTheProjectFile) {
  TempDir t;
  // A home directory kept in git, with the data home inside it.
  fs::create_directories(t.path() / ".git");
  fs::path home = t.path() / ".quillhart";
  t.write(".quillhart/config.toml", "");
  fs::create_directories(t.path() / "work");
  EXPECT_EQ(find_project_config(home, t.path() / "work"), std::nullopt);
}

// An explicit directory is used without a .git. When it holds no file, the result is ok with
// nullopt, not an error.
TEST(ProjectConfig, ExplicitDirectoryNeedsNoCheckout) {
  TempDir t;
  fs::path home = t.path() / "qh-home";
  fs::path file = t.write("other/.quillhart/config.toml", "");
  auto r = resolve_project_config(home, t.path() / "other", t.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, file);
  fs::create_directories(t.path() / "elsewhere");
  auto none = resolve_project_config(home, t.path() / "elsewhere", t.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
}

TEST(ProviderSettings, PicksTheSevenConsumedKeys) {
  TempDir t;
  t.write("config.toml",
          "providers.priority = [\"codex\"]\nretention.include_evidence = true\n[jobs]\nmax_handoffs = 0\n");
  auto load = load_config(t.path(), std::nullopt, env_of({{"QUILLHART_RETENTION_KEEP", "9"}}));
  ASSERT_TRUE(std::holds_alternative<EffectiveConfig>(load));
  // Unset keys fall back to their defaults: a 1800 second provider timeout, a 3600 second job
  // timeout and 30 days of retention. retention_keep takes 9 from the environment.
  auto s = provider_settings_from_config(std::get<EffectiveConfig>(load).entries);
  EXPECT_EQ(s.provider_priority, std::vector<std::string>{"codex"});
  EXPECT_EQ(s.provider_timeout_secs, 1800u);
  EXPECT_EQ(s.job_timeout_secs, 3600u);
  EXPECT_EQ(s.max_handoffs, 0u);
  EXPECT_EQ(s.retention_older_than_days, 30u);
  EXPECT_EQ(s.retention_keep, 9u);
  EXPECT_TRUE(s.include_evidence);

  // A value of the wrong type or width gives the zero value.
  std::vector<ConfigEntry> odd = std::get<EffectiveConfig>(load).entries;
  // The entries are edited directly because the parser would reject these values; max_handoffs
  // accepts only 0–1 from a file.
  for (auto& e : odd) {
    if (e.spec->key == "jobs.max_handoffs") e.value = int64_t{300};
    if (e.spec->key == "providers.priority") e.value = std::monostate{};
  }
  auto z = provider_settings_from_config(odd);
  EXPECT_EQ(z.max_handoffs, 0u);
  EXPECT_TRUE(z.provider_priority.empty());
}

// Each problem renders as "location: message", joined by line feeds with none at the end. Even
// empty fields keep the ": " separator.
TEST(ConfigProblems, RenderJoinsWithoutATrailingNewline) {
  EXPECT_EQ(render_config_problems({}), "");
  EXPECT_EQ(render_config_problems({{"a", "b"}}), "a: b");
  EXPECT_EQ(render_config_problems({{"a", "b"}, {"env X", "y"}}), "a: b\nenv X: y");
  EXPECT_EQ(render_config_problems({{"", ""}, {"", ""}}), ": \n: ");
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// Every text fits the size limit, so only nesting depth can cause the rejection. For example,
// 32700 copies of "a." take 65400 bytes, and with "a = 1\n" the text is 65406 bytes.
TEST(ConfigFile, DeepNestingIsAProblemNotACrash) {
  std::string dotted;
  for (int i = 0; i < 32700; ++i) dotted += "a.";
  const std::string texts[] = {
      dotted + "a = 1\n",
      "[" + dotted + "a]\n",
      "x = " + std::string(32000, '[') + std::string(32000, ']') + "\n",
  };
  for (const auto& text : texts) {
    // Confirms that the file-size check alone would let each text through.
    ASSERT_LE(text.size(), kConfigFileMaxBytes);
    auto parsed = parse_config_text("c.toml", text, false);
    ASSERT_FALSE(parsed.problems.empty());
    EXPECT_TRUE(parsed.values.empty());
  }
}

}  // namespace
}  // namespace qh
