#include "support/maint_journey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/maint_enrollment.h"

namespace qh::test {

namespace fs = std::filesystem;

namespace {

// Every issue is open and carries the maintenance label, the same label run() asks for.
std::string journey_issue_json(uint64_t number, const std::string& title, const std::string& body) {
  return nlohmann::json{{"number", number},
                        {"title", title},
                        {"body", body},
                        {"state", "open"},
                        {"updated_at", "2026-01-02T03:04:05Z"},
                        {"labels", {{{"name", "maintenance"}}}}}
      .dump();
}

}  // namespace

void journey_write(const fs::path& p, const std::string& text) {
  // Parent folders are made first and any old content is truncated.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string journey_read(const fs::path& p) {
  // A missing file reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

MaintJourney::MaintJourney() : gh_(sb_.home()) {
  // The project: a reproduction that fails until src/app.txt says
  // "fixed", and a unit check that always passes.
  const fs::path seed = sb_.work() / "seed";
  sb_.git_init(seed);
  journey_write(seed / "src" / "app.txt", "broken\n");
  journey_write(seed / "tests" / "test_bug.py",
                "import sys\n"
                "text = open('src/app.txt').read().strip()\n"
                "if text != 'fixed':\n"
                "    print('bug: app says ' + text)\n"
                "    sys.exit(1)\n"
                "print('fixed')\n");
  journey_write(seed / "tests" / "test_more.py", "print('more ok')\n");
  sb_.git({"add", "-A"}, seed);
  sb_.git({"commit", "-q", "-m", "the bug"}, seed);
  origin_ = sb_.dir() / "origin.git";
  // The bare origin is what the canned clone answer copies from.
  sb_.git({"clone", "-q", "--bare", seed.string(), origin_.string()}, sb_.dir().path());

  // The agents: the stand-in, as claude and as codex, driven by a file.
  const fs::path bin = sb_.dir() / "agents";
  fs::create_directories(bin);
  for (const char* agent : {"claude", "codex"})
    fs::create_symlink(fixtures_dir() / "bin" / "agent-standin", bin / agent);
  sb_.env["QUILLHART_CLAUDE_BIN"] = (bin / "claude").string();
  sb_.env["QUILLHART_CODEX_BIN"] = (bin / "codex").string();
  settings_ = sb_.dir() / "standin.conf";
  sb_.env["STANDIN_CONFIG"] = settings_.string();
  fix_script_ = sb_.dir() / "fix.sh";
  // The fix turns src/app.txt into "fixed", which makes tests/test_bug.py exit 0.
  journey_write(fix_script_, "printf 'fixed\\n' > src/app.txt\n");
  standin("STANDIN_RUN_SCRIPT=" + fix_script_.string() + "\n");
  github();
}

void MaintJourney::github() {
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
  gh_.answer(gh_call("repo view octo/app --json defaultBranchRef --jq .defaultBranchRef.name").stdout_text("main\n"));
  gh_.answer(gh_call("auth status").stdout_text("Logged in to github.com\n"));
  // Clone calls are served from the local bare origin.
  gh_.answer(gh_call("repo clone *").clones(origin_.string()));
  // An empty pull request list means the program sees no open pull request until it creates one.
  gh_.answer(gh_call("pr list *").stdout_text("[]\n"));
  gh_.answer(gh_call("pr create *").stdout_text("https://github.com/octo/app/pull/12\n"));
}

void MaintJourney::github_again(const std::vector<GhAnswer>& first) {
  fs::remove_all(sb_.home() / ".gh-standin" / "answers");
  gh_ = GhStandin(sb_.home());
  for (const GhAnswer& answer : first) gh_.answer(answer);
  github();
}

void MaintJourney::standin(const std::string& text) {
  // Each call rewrites the whole file, so settings passed earlier, the constructor's fix script
  // among them, are lost unless text repeats them.
  journey_write(settings_, "STANDIN_TURN_FILE=" + (sb_.dir() / "turns").string() + "\n" + text);
}

void MaintJourney::issue(uint64_t number, const std::string& title, const std::string& body, const std::string& login,
                         const std::string& permission) {
  const std::string base = "api repos/octo/app/issues/" + std::to_string(number);
  gh_.answer(gh_call(base).stdout_text(journey_issue_json(number, title, body)));
  gh_.answer(
      gh_call(base + "/events*")
          .stdout_text(R"([{"event":"labeled","label":{"name":"maintenance"},"actor":{"login":")" + login + R"("}}])"));
  gh_.answer(gh_call("api repos/octo/app/collaborators/" + login + "/permission")
                 .stdout_text(R"({"permission":")" + permission + R"("})"));
}

void MaintJourney::enroll() {
  auto r = sb_.run(octo_app_enroll_args({"--check", R"(unit=["python3","tests/test_more.py"])"}));
  // ASSERT_EQ returns from enroll alone; the calling test keeps running after a failure.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

RunResult MaintJourney::run(std::vector<std::string> extra) {
  std::vector<std::string> args = {"maint", "run", "--repo", "octo/app", "--label", "maintenance"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunOptions opts;
  opts.args = std::move(args);
  opts.timeout = std::chrono::seconds(300);
  return sb_.run(opts);
}

nlohmann::json MaintJourney::job_json(const std::string& job_id) {
  auto r = sb_.run({"maint", "get", job_id, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Parsing without exceptions gives a discarded value when the output is not JSON, and the EXPECT
  // above has already reported a non-zero exit.
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::string MaintJourney::job_id_of(const std::string& out, size_t nth) {
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    // Only lines preceded by a newline count, so a job line at the very start of out is never
    // found; with out "x\njob: j1 (done)\njob: j2 (failed)", nth 1 skips past j1 and returns "j2",
    // and running out of matches returns empty.
    at = out.find("\njob: ", at);
    if (at == std::string::npos) return "";
    at += 6;
    // The id ends at the next space; with none, the rest of out is taken.
    if (i == nth) return out.substr(at, out.find(' ', at) - at);
  }
}

std::vector<std::vector<std::string>> MaintJourney::calls_starting(const std::string& a, const std::string& b) const {
  std::vector<std::vector<std::string>> out;
  for (auto& call : gh_.calls()) {
    // Calls with fewer than two arguments never match.
    if (call.size() > 1 && call[0] == a && call[1] == b) out.push_back(call);
  }
  return out;
}

fs::path MaintJourney::workspace(uint64_t number) const {
  // The repository's slash becomes a double dash in the folder name.
  return sb_.data_home() / "maintenance-work" / "octo--app" / std::to_string(number);
}

}  // namespace qh::test
