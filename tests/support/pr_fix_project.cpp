/*
 * Builds a git project on a Sandbox whose origin names a GitHub address. Its core.sshCommand runs
 * the ssh-standin fixture with a local bare repository, so transfers from origin use that
 * repository. push_pull_request fills the bare repository, and answer_pull_request queues gh
 * answers. install_agent writes a shell wrapper whose runs leave their arguments, environment and
 * working directory under sb.dir()/agent-runs. agent_args, agent_env and agent_cwd read those
 * files back, so they show only the latest run.
 */
#include "support/pr_fix_project.h"

#include <fmt/format.h>

#include "core/text.h"
#include "support/temp_dir.h"

namespace qh::test {

namespace fs = std::filesystem;

PrFixProject::PrFixProject(Sandbox& sb) : gh(sb.home()), sb_(sb) {
  // canonical resolves any links in the work folder, so the project path is held in its resolved
  // form.
  project = fs::canonical(sb.work()) / "project";
  sb.git_init(project);
  bare = sb.dir() / "github.git";
  sb.git({"init", "-q", "--bare", bare.string()}, sb.dir().path());
  sb.git({"remote", "add", "origin", "git@github.com:Acme/Widget.git"}, project);
  // Each path is single-quoted because git hands core.sshCommand to a shell. The fixture thus
  // receives the bare repository's path ahead of the host and command that git appends.
  sb.git({"config", "core.sshCommand",
          fmt::format("'{}' '{}'", (fixtures_dir() / "bin" / "ssh-standin").string(), bare.string())},
         project);
}

std::string PrFixProject::push_pull_request(uint64_t number) {
  // commit-tree reuses HEAD's tree with HEAD as its only parent. This makes a new commit without
  // touching the work tree or moving HEAD; the message "PR <n>" differs per number.
  const std::string tree(trim(sb_.git({"rev-parse", "HEAD^{tree}"}, project)));
  const std::string commit(
      trim(sb_.git({"commit-tree", tree, "-p", "HEAD", "-m", "PR " + std::to_string(number)}, project)));
  sb_.git({"push", "-q", bare.string(), commit + ":refs/pull/" + std::to_string(number) + "/head"}, project);
  return commit;
}

void PrFixProject::answer_pull_request(uint64_t number, const std::string& title, const nlohmann::json& checks) {
  const std::string n = std::to_string(number);
  // The pr view answer always reports the pull request as not a draft; only number and title vary.
  gh.answer(gh_call("pr view " + n + " --repo Acme/Widget --json number,title,*")
                .stdout_text(nlohmann::json{{"number", number}, {"title", title}, {"isDraft", false}}.dump() + "\n"));
  gh.answer(gh_call("pr checks " + n + " --repo Acme/Widget --json name,workflow,bucket,link")
                .stdout_text(checks.dump() + "\n"));
}

std::map<std::string, std::string> PrFixProject::install_agent(const std::string& agent,
                                                               const std::map<std::string, std::string>& vars) {
  const fs::path dir = sb_.dir() / "agent-runs";
  // Values go inside single quotes without escaping, so agent, variable names and values must hold
  // no single quote.
  std::string text = "#!/bin/sh\nexport STANDIN_AGENT='" + agent + "'\n";
  text += "export STANDIN_RUN_ARGS_FILE='" + (dir / "args").string() + "'\n";
  text += "export STANDIN_RUN_ENV_FILE='" + (dir / "env").string() + "'\n";
  text += "export STANDIN_RUN_CWD_FILE='" + (dir / "cwd").string() + "'\n";
  for (const auto& [k, v] : vars) text += "export " + k + "='" + v + "'\n";
  text += "exec '" + (fixtures_dir() / "bin" / "agent-standin").string() + "' \"$@\"\n";
  const fs::path program = sb_.dir().write("agents/" + agent, text);
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(dir);
  std::string name = "QUILLHART_";
  // Only ASCII lowercase letters are raised: "claude" gives QUILLHART_CLAUDE_BIN, and digits or
  // dashes pass through unchanged.
  for (char c : agent) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return {{name + "_BIN", program.string()}};
}

std::vector<std::string> PrFixProject::agent_args() const {
  const std::string raw = read_all(sb_.dir() / "agent-runs" / "args");
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL. Bytes after the last NUL are dropped, so "a\0b\0" gives {"a",
  // "b"} and an empty file gives no arguments.
  for (size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', start)) {
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

std::string PrFixProject::agent_env() const { return read_all(sb_.dir() / "agent-runs" / "env"); }

// trim drops the line end the recording leaves after the path.
std::string PrFixProject::agent_cwd() const { return std::string(trim(read_all(sb_.dir() / "agent-runs" / "cwd"))); }

}  // namespace qh::test
