// `quillhart provider` through the real binary: health of stand-in agents,
// the PATH self-report, and custom providers checked against a loopback
// endpoint with the real curl.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_sessions.h"
#include "support/loopback_http.h"
#include "support/run_binary.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

void install_standin(Sandbox& sb, const std::string& agent, const std::map<std::string, std::string>& vars) {
  install_standin_program(sb, agent, vars);
}

// Returns the last whole line that begins with prefix, without its line feed, or "" when there is
// none. The search includes the preceding "\n", so the text's very first line can never match.
// Example: text "a\nclaude x\nb" with prefix "claude " finds the newline at 1, so at becomes 2.
// The next '\n' is at 10, which gives "claude x". On the final line, find returns npos and substr
// takes the rest.
std::string line_starting(const std::string& text, const std::string& prefix) {
  size_t at = text.rfind("\n" + prefix);
  if (at == std::string::npos) return "";
  at += 1;
  return text.substr(at, text.find('\n', at) - at);
}

// canonical resolves symlinks, so this is the real file's path. It throws if the built binary is
// missing. The self-report tests compare running_path and on_path entries against this path,
// including those reached through symlinked directories.
fs::path own_binary() { return fs::canonical(qh::test::quillhart_binary()); }

// The health table is checked as fixed-width columns. Each row is matched whole, so any change to
// column widths or order breaks these expectations.
TEST(ProviderHealthCli, TextReportOfStandInsWithoutProbes) {
  Sandbox sb;
  // The prerelease version is kept verbatim in the VERSION column and does not stop claude from
  // being ready.
  install_standin(sb, "claude", {{"STANDIN_VERSION_OUTPUT", "2.1.302-beta.7 (Claude Code)"}});
  // A signed-out codex is installed but must not be ready.
  install_standin(sb, "codex", {{"STANDIN_VERSION_OUTPUT", "codex-cli 1.2.0"}, {"STANDIN_MODE", "signed-out"}});
  auto r = sb.run({"provider", "health", "--no-probe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nPROVIDER   INSTALLED VERSION        SIGNED IN ENGINE       DESKTOP      READY\n"),
            std::string::npos)
      << r.out;
  // line_starting takes the last matching line, so the trailing space in the prefix keeps "claude"
  // from also matching longer names.
  EXPECT_EQ(line_starting(r.out, "claude "),
            "claude     yes       2.1.302-beta.7 yes       partial      partial      yes");
  EXPECT_EQ(line_starting(r.out, "codex "), "codex      yes       1.2.0          no        verified     verified     no");
  // Remediation lines are indented under the provider's row and follow it directly. One says
  // sign-in is left to the user. The other flags a major version outside the verified one.
  EXPECT_NE(r.out.find("codex      yes       1.2.0          no        verified     verified     no\n"
                       "  - Sign in to codex yourself: run `codex login`. Quillhart never signs in for you.\n"
                       "  - codex 1.2.0 is outside the major version Quillhart last verified; if a run fails, update "
                       "codex.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(line_starting(r.out, "pi "), "pi         no        -              -         unsupported  experimental no");
  // The closing summary names only providers whose READY column is yes.
  EXPECT_TRUE(r.out.ends_with("\n\nReady for maintenance jobs: claude\n")) << r.out;
}

TEST(ProviderHealthCli, JsonWithAndWithoutProbes) {
  Sandbox sb;
  install_standin(sb, "claude", {{"STANDIN_VERSION_OUTPUT", "2.1.302"}});
  // This codex's exec help lacks --cd: capability verification passes, the
  // engine probe does not.
  install_standin_codex_without_cd(sb, "0.162.1");

  // With --agent only codex is reported. With --no-probe both probe fields must come back as JSON
  // null rather than being omitted.
  auto quick = sb.run({"provider", "health", "--json", "--no-probe", "--agent", "codex"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  // Checks the raw text before parsing: the quillhart object comes first, with two-space
  // indentation.
  ASSERT_TRUE(quick.out.starts_with("{\n  \"quillhart\": {\n    \"version\": ")) << quick.out;
  const auto q = nlohmann::json::parse(quick.out);
  ASSERT_EQ(q["providers"].size(), 1u);
  EXPECT_TRUE(q["providers"][0]["automation_probe"].is_null());
  EXPECT_TRUE(q["providers"][0]["engine_probe"].is_null());
  EXPECT_EQ(q["providers"][0]["profile"]["maturity"]["engine"], "verified");
  EXPECT_EQ(q["providers"][0]["authenticated"], true);
  EXPECT_EQ(q["quillhart"]["version"], QUILLHART_VERSION);
  // running_path is the resolved binary path, matching own_binary().
  EXPECT_EQ(q["quillhart"]["running_path"], own_binary().string());

  auto probed = sb.run({"provider", "health", "--json", "--agent", "codex"});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  const auto p = nlohmann::json::parse(probed.out)["providers"][0];
  EXPECT_EQ(p["automation_probe"]["ok"], true) << p.dump(2);
  EXPECT_EQ(p["engine_probe"]["ok"], false);
  EXPECT_EQ(p["engine_probe"]["message"],
            "Installed codex does not declare `--cd` that engine turns need; update codex.");
  EXPECT_EQ(p["engine_ready"], false);
  // A failed engine probe appends its message as the last remediation entry.
  EXPECT_EQ(p["remediation"].back(), p["engine_probe"]["message"]);

  auto claude = sb.run({"provider", "health", "--json", "--agent", "claude"});
  const auto c = nlohmann::json::parse(claude.out)["providers"][0];
  EXPECT_EQ(c["engine_probe"]["message"], "claude declares every flag engine turns use.");
  EXPECT_EQ(c["engine_ready"], true);
  EXPECT_EQ(c["remediation"].size(), 0u);
}

// Each test sets PATH to chosen sandbox directories and inspects only the "quillhart" self-report
// object from a JSON health run.
class SelfReportCli : public ::testing::Test {
 protected:
  // A directory holding `quillhart` as a link to the binary under test.
  fs::path linked_dir(const std::string& name) {
    // Each call makes a fresh directory, so two calls give two PATH entries that lead to one
    // binary.
    const fs::path dir = sb_.dir() / name;
    fs::create_directories(dir);
    fs::create_symlink(own_binary(), dir / "quillhart");
    return dir;
  }
  // A directory holding an old quillhart that reports `version`.
  fs::path stale_dir(const std::string& name, const std::string& version) {
    // The script prints "quillhart <version>". With an empty version it prints only "quillhart ",
    // which the tests expect to be reported as an unknown version.
    const fs::path program = sb_.dir().write(name + "/quillhart", "#!/bin/sh\necho 'quillhart " + version + "'\n");
    // Execute permission is needed for the script to be found and run as a PATH copy.
    fs::permissions(program, fs::perms::owner_all);
    return program.parent_path();
  }
  nlohmann::json report(const std::string& path) {
    // PATH is replaced outright rather than prefixed, so only the given entries are searched.
    sb_.env["PATH"] = path;
    auto r = sb_.run({"provider", "health", "--json", "--no-probe", "--agent", "pi"});
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a value.
    // Parsing still runs and fails loudly if the output is not JSON.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out)["quillhart"];
  }
  Sandbox sb_;
};

TEST_F(SelfReportCli, TwoEntriesReachingOneFileAreOneCopy) {
  // Entries that resolve to the same file count as one copy, and that copy is marked as the
  // running binary.
  const auto q = report(linked_dir("a").string() + ":" + linked_dir("b").string() + ":/usr/bin:/bin");
  ASSERT_EQ(q["on_path"].size(), 1u) << q.dump(2);
  EXPECT_EQ(q["on_path"][0]["path"], own_binary().string());
  EXPECT_EQ(q["on_path"][0]["running"], true);
  EXPECT_EQ(q["on_path"][0]["version"], QUILLHART_VERSION);
  // A single copy that is the running binary produces no warning, so the field is null.
  EXPECT_TRUE(q["warning"].is_null());
}

TEST_F(SelfReportCli, StaleCopyBeforeOrAfterTheRunningBinary) {
  const fs::path stale = stale_dir("old", "0.7.2");
  const std::string own = own_binary().string();
  // The stale copy comes first on PATH, so plain `quillhart` would run it. The warning names its
  // path and version against this binary's version.
  auto before = report(stale.string() + ":" + linked_dir("new").string() + ":/usr/bin:/bin");
  EXPECT_EQ(before["warning"], "`quillhart` on PATH is " + (stale / "quillhart").string() +
                                   " (0.7.2), not this binary (" QUILLHART_VERSION
                                   "). Remove the old copy or put this binary's folder earlier in PATH.");
  // When the running binary comes first, the stale copy is only reported as another copy. It is
  // the second on_path entry.
  auto after = report(linked_dir("first").string() + ":" + stale.string() + ":/usr/bin:/bin");
  EXPECT_EQ(after["warning"], "Another quillhart (0.7.2) is at " + (stale / "quillhart").string() +
                                  ". Remove it so an old version is never run by accident.");
  EXPECT_EQ(after["on_path"][1]["version"], "0.7.2");

  const fs::path mute = stale_dir("mute", "");
  // A copy whose output has no version gets a null version and "(version unknown)" in the warning.
  auto unknown = report(linked_dir("again").string() + ":" + mute.string() + ":/usr/bin:/bin");
  EXPECT_TRUE(unknown["on_path"][1]["version"].is_null());
  EXPECT_EQ(unknown["warning"], "Another quillhart (version unknown) is at " + (mute / "quillhart").string() +
                                    ". Remove it so an old version is never run by accident.");
}

TEST_F(SelfReportCli, NoCopyOnPathAndNoneRunFromTheCurrentDirectory) {
  // An empty PATH entry must not make a quillhart in the working directory
  // a copy, let alone run it.
  const fs::path marker = sb_.dir() / "ran";
  // If the planted script ever runs, it creates the marker file, which the later check looks for.
  const fs::path planted =
      sb_.dir().write("work/quillhart", "#!/bin/sh\ntouch '" + marker.string() + "'\necho 'quillhart 9.9.9'\n");
  fs::permissions(planted, fs::perms::owner_all);
  // The trailing colon adds an empty PATH entry, which shells treat as the current directory.
  const auto q = report("/usr/bin:/bin:");
  EXPECT_EQ(q["on_path"].size(), 0u);
  EXPECT_FALSE(fs::exists(marker)) << "a quillhart in the current directory was run";
  // With no copy found, the warning suggests adding the canonical binary's folder to PATH.
  EXPECT_EQ(q["warning"], "`quillhart` is not on PATH. Add " + own_binary().parent_path().string() +
                              " to PATH so other tools find this binary.");
}

TEST(ProviderCustomCli, AddListReplaceAndRefuse) {
  Sandbox sb;
  // The --model flag is repeatable.
  auto first = sb.run({"provider", "add", "zeta", "--base-url", "https://zeta.example/v1", "--api-key-env", "ZETA_KEY",
                       "--model", "z1", "--model", "z2"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Saved provider zeta\n");
  ASSERT_EQ(sb.run({"provider", "add", "alpha", "--base-url", "http://localhost:8080", "--api-key-env", "A"}).exit_code,
            0);
  // Adding an existing name replaces the whole entry. The later listing shows zeta's new URL and
  // key variable, and its models list is now empty.
  ASSERT_EQ(sb.run({"provider", "add", "zeta", "--base-url", "https://zeta2.example", "--api-key-env", "Z2"}).exit_code,
            0);
  auto ls = sb.run({"provider", "ls"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  // alpha is listed before zeta even though it was added later. Names are padded to fixed widths.
  EXPECT_EQ(ls.out,
            "alpha            http://localhost:8080                    key_env=A models=[]\n"
            "zeta             https://zeta2.example                    key_env=Z2 models=[]\n");
  const fs::path file = sb.data_home() / "providers.json";
  // The providers file holds settings for API access, and it is kept owner-only at 0600.
  EXPECT_EQ(file_mode(file), 0600u);
  // Snapshot of the file, taken so the refused add below can be shown to leave it byte-identical.
  const std::string saved = read_all(file);

  // Plain http to a non-loopback host is refused with exit 1 before anything is saved.
  auto refused = sb.run({"provider", "add", "bad", "--base-url", "http://api.example.com", "--api-key-env", "K"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "quillhart: URL must use HTTPS outside loopback; use HTTPS or a localhost SSH tunnel\n");
  EXPECT_EQ(read_all(file), saved);

  // A fresh sandbox has no providers file. Listing then succeeds and prints nothing.
  auto none = Sandbox().run({"provider", "ls"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(ProviderCustomCli, CheckAgainstALoopbackEndpoint) {
  Sandbox sb;
  // The server is built with 401 and answers with HTTP 401, so it is reachable but rejects the
  // credentials.
  LoopbackHttpServer server(401);
  ASSERT_EQ(sb.run({"provider", "add", "local", "--base-url", server.url("/v1"), "--api-key-env", "LOCAL_KEY"})
                .exit_code,
            0);
  // With the key variable set, auth is tested, and a 401 counts as a failed auth.
  sb.env["LOCAL_KEY"] = "secret-value";
  auto with_key = sb.run({"provider", "check", "local"});
  ASSERT_EQ(with_key.exit_code, 0) << with_key.err;
  EXPECT_EQ(with_key.out, "reachable: true\ndetail: HTTP 401\nauth: failed (401/403)\n");

  // Without the key, reachability is still checked. Auth is reported as untested, naming the
  // variable to set.
  sb.env.erase("LOCAL_KEY");
  auto without = sb.run({"provider", "check", "local"});
  EXPECT_EQ(without.out, "reachable: true\ndetail: HTTP 401\nauth: not tested (set LOCAL_KEY to check)\n");

  // An unknown provider name exits 1 with an error on stderr.
  auto missing = sb.run({"provider", "check", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "quillhart: no such provider: nope\n");
}

// An endpoint that cannot be reached is reported with curl's own reason, or
// with "could not connect" from a curl that gives none; never with an empty
// reason. A reason of several lines keeps its lines, each shown safely.
TEST(ProviderCustomCli, CheckOfAClosedPortSaysWhy) {
  // Each case decides which curl runs and what the whole detail line must be.
  struct Case {
    std::string what;
    std::string silent_curl;  // a stand-in curl's script, or empty for the real one
    std::string detail;       // the whole detail, from "detail: " to the line feed before "auth: "
  };
  const std::vector<Case> cases = {
      {"real curl", "", ""},
      {"silent curl", "#!/bin/sh\nexit 7\n", "detail: curl exited 7: could not connect"},
      {"curl of two lines",
       "#!/bin/sh\nprintf 'curl: (7) Failed to connect\\r\\n\\033[2Jproxy: refused\\n' >&2\nexit 7\n",
       "detail: curl exited 7: curl: (7) Failed to connect\n\\u{1b}[2Jproxy: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    // A closed loopback port, so plain http is allowed and the connection is refused.
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1";
    ASSERT_EQ(sb.run({"provider", "add", "local", "--base-url", url, "--api-key-env", "LOCAL_KEY"}).exit_code, 0);
    if (!c.silent_curl.empty()) {
      const fs::path bin = sb.dir() / "bin";
      fs::create_directories(bin);
      // The temporary stream writes the script and closes at the end of this statement, before
      // permissions are set.
      std::ofstream(bin / "curl") << c.silent_curl;
      fs::permissions(bin / "curl", fs::perms::owner_all);
      sb.env["PATH"] = bin.string() + ":" + sb.env["PATH"];
    }
    auto r = sb.run({"provider", "check", "local"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("reachable: false\n")) << r.out;
    // line_starting stops at the first line feed, so for a multi-line reason this holds only its
    // first line. For that reason the explicit cases compare the whole output instead.
    const std::string detail = line_starting(r.out, "detail: ");
    if (c.detail.empty()) {
      // curl's own words after the status, e.g. "curl: (7) Failed to connect".
      EXPECT_TRUE(detail.starts_with("detail: curl exited 7: curl: (7) ")) << detail;
    } else {
      EXPECT_EQ(r.out, "reachable: false\n" + c.detail + "\nauth: not tested (set LOCAL_KEY to check)\n");
    }
  }
}

}  // namespace
}  // namespace qh::test
