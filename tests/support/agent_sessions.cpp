#include "support/agent_sessions.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>

namespace qh::test {

namespace {

using nlohmann::json;

void install_standin(Sandbox& sb, const std::string& agent, const std::string& config_var) {
  const auto bin = sb.dir() / "bin" / agent;
  // create_symlink does not make parent directories, and it throws when the link already exists,
  // so this helper runs once per agent per sandbox.
  std::filesystem::create_directories(bin.parent_path());
  std::filesystem::create_symlink(fixtures_dir() / "bin" / "agent-standin", bin);
  std::string upper;
  // Upper-cases byte by byte; the cast to unsigned char keeps toupper defined for bytes above
  // 0x7f. For example, "codex" becomes QUILLHART_CODEX_BIN.
  for (char c : agent) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  sb.env["QUILLHART_" + upper + "_BIN"] = bin.string();
  sb.env[config_var] = (sb.dir() / agent).string();
}

}  // namespace

void install_standin_program(Sandbox& sb, const std::string& agent, const std::map<std::string, std::string>& vars) {
  std::string script = "#!/bin/sh\nexport STANDIN_AGENT='" + agent + "'\n";
  for (const auto& [k, v] : vars) script += "export " + k + "='" + v + "'\n";
  script += "exec '" + (fixtures_dir() / "bin" / "agent-standin").string() + "' \"$@\"\n";
  const auto program = sb.dir().write("agents/" + agent, script);
  // owner_all gives the owner read, write and execute and takes every other permission bit away,
  // so the script can be run.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::string upper;
  for (char c : agent) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  sb.env["QUILLHART_" + upper + "_BIN"] = program.string();
}

// The script only reads the help directory when it runs, so creating that directory after
// installing the script is fine.
void install_standin_codex_without_cd(Sandbox& sb, const std::string& version) {
  const std::filesystem::path help = sb.dir() / "codex-help";
  install_standin_program(sb, "codex", {{"STANDIN_VERSION_OUTPUT", "codex-cli " + version},
                                        {"STANDIN_HELP_DIR", help.string()}});
  std::filesystem::create_directories(help);
  // copy_file with default options throws when the target exists, so this helper runs once per
  // sandbox.
  for (const char* f : {"help.txt", "exec-resume.txt", "mcp-list.txt"}) {
    std::filesystem::copy_file(fixtures_dir() / "help" / "codex" / f, help / f);
  }
  // Lists -m, -s and --json but no --cd. A test may rewrite this file to change what the probe
  // sees.
  sb.dir().write("codex-help/exec.txt",
                 "Usage: codex exec [OPTIONS]\n  -m, --model <MODEL>  model\n"
                 "  -s, --sandbox <MODE>  [possible values: workspace-write]\n      --json  events\n");
}

// For example, "/tmp/a_b.c" becomes "-tmp-a-b-c": the leading slash also turns into '-'.
std::string claude_project_dir(const std::filesystem::path& workspace) {
  std::string out = workspace.string();
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

void install_standin_claude(Sandbox& sb) { install_standin(sb, "claude", "CLAUDE_CONFIG_DIR"); }

void install_standin_codex(Sandbox& sb) { install_standin(sb, "codex", "CODEX_HOME"); }

// Uses `<sandbox>/claude`, the directory install_standin_claude gives CLAUDE_CONFIG_DIR, and the
// sandbox's work directory as the workspace.
void write_claude_session(const Sandbox& sb, const std::string& session_id, const SessionTokens& t) {
  write_claude_session_in(sb.dir() / "claude", sb.work(), session_id, t);
}

std::filesystem::path write_claude_session_in(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& workspace, const std::string& session_id,
                                              const SessionTokens& t) {
  // The transcript is two records: a user message carrying the session id and the working
  // directory, then an assistant message carrying the model and the usage.
  const json user = {{"type", "user"},
                     {"sessionId", session_id},
                     {"cwd", workspace.string()},
                     {"message", {{"role", "user"}, {"content", "hi"}}}};
  // `cached` is written as cache reads. Cache creation is always 0, so the only tokens counted are
  // the ones in `t`.
  const json usage = {{"input_tokens", t.input},
                      {"output_tokens", t.output},
                      {"cache_read_input_tokens", t.cached},
                      {"cache_creation_input_tokens", 0}};
  const json assistant = {{"type", "assistant"},
                          {"sessionId", session_id},
                          {"message",
                           {{"id", "m1"},
                            {"role", "assistant"},
                            {"model", t.model},
                            {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
                            {"usage", usage}}}};
  // `<config_dir>/projects/<mangled workspace>/<session_id>.jsonl`.
  const auto file = config_dir / "projects" / claude_project_dir(workspace) / (session_id + ".jsonl");
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // path is returned.
  std::ofstream(file) << user.dump() << "\n" << assistant.dump() << "\n";
  return file;
}

// The rollout is three records: session metadata with the id and working directory, a turn context
// with the model, and a token_count event.
void write_codex_session(const Sandbox& sb, const std::string& session_id, const SessionTokens& t) {
  const json meta = {{"timestamp", "2026-01-02T10:00:00Z"},
                     {"type", "session_meta"},
                     {"payload", {{"id", session_id}, {"cwd", sb.work().string()}, {"originator", "codex_cli"}}}};
  const json turn = {{"type", "turn_context"}, {"payload", {{"cwd", sb.work().string()}, {"model", t.model}}}};
  // `cached` is part of `input`, so the total adds only input and output. For example, input 1200,
  // output 300 and cached 200 give 1500.
  const json total = {{"input_tokens", t.input},
                      {"cached_input_tokens", t.cached},
                      {"output_tokens", t.output},
                      {"total_tokens", t.input + t.output}};
  const json count = {{"type", "event_msg"},
                      {"payload",
                       {{"type", "token_count"},
                        {"info",
                         {{"total_token_usage", total},
                          {"last_token_usage", {{"input_tokens", 1000}, {"output_tokens", 1}}},
                          {"model_context_window", 400000}}}}}};
  // The file sits in year, month and day directories under `codex/sessions`, and its name ends in
  // the session id.
  sb.dir().write("codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-" + session_id + ".jsonl",
                 meta.dump() + "\n" + turn.dump() + "\n" + count.dump() + "\n");
}

}  // namespace qh::test
