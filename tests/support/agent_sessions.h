#pragma once
// Stand-in agent installs and small native sessions for end-to-end tests of
// the commands that read an agent's latest session (`usage`).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/run_binary.h"

namespace qh::test {

// Claude keeps a project's sessions under its path with every character
// other than a letter or digit written as '-'.
std::string claude_project_dir(const std::filesystem::path& workspace);

// The stand-in agent program installed as claude (or codex), with its
// configuration directory under the sandbox: `claude/` (or `codex/`).
void install_standin_claude(Sandbox& sb);
void install_standin_codex(Sandbox& sb);

// A program named after the agent that runs the stand-in with these
// settings exported (probes see only an allow-listed environment, so they
// travel inside the program), found through QUILLHART_<AGENT>_BIN.
void install_standin_program(Sandbox& sb, const std::string& agent, const std::map<std::string, std::string>& vars);

// The stand-in installed as codex `version` (its `--version` says
// "codex-cli <version>") whose `exec --help` lacks `--cd`: capability
// verification passes, the engine probe does not. Its help files live in
// `codex-help/` under the sandbox, where a test may replace them.
void install_standin_codex_without_cd(Sandbox& sb, const std::string& version);

// Token counts of one session as the agent's transcript reports them.
struct SessionTokens {
  std::string model;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cached = 0;  // Claude: cache reads; Codex: cached input, part of `input`
};

// A Claude session of the sandbox's work directory with one assistant
// message carrying the counts.
void write_claude_session(const Sandbox& sb, const std::string& session_id, const SessionTokens& tokens);
// The same for any workspace, under a Claude configuration directory;
// returns the transcript's path.
std::filesystem::path write_claude_session_in(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& workspace, const std::string& session_id,
                                              const SessionTokens& tokens);
// A Codex rollout of the work directory whose last token count carries them.
void write_codex_session(const Sandbox& sb, const std::string& session_id, const SessionTokens& tokens);

}  // namespace qh::test
