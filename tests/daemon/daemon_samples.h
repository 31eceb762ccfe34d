/*
 * Sample daemon values shared by daemon tests: fixed token and id strings, a session spec,
 * provider bindings in untracked, exact and fresh origins, a session info, and a prepared resumed
 * launch. Each sample takes a working folder defaulting to one fixed path, so a test can vary just
 * that. `NoLauncher`, `parse` and `write_with` let tests build registries, read JSON strictly, and
 * run a writer under test.
 */
#pragma once
// Sample daemon records for the tests of src/daemon/.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/sessions/daemon_session.h"
#include "daemon/protocol/prepared_launch.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/session_types.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh::test {

// Fixed strings, so serialized samples come out the same in every run.
inline constexpr const char* kSampleToken = "0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91";
inline constexpr const char* kSampleId = "5f0c3a1e-8d2b-4e6f-a9c7-1b3d5e7f9a20";

inline SessionSpec sample_spec(const std::filesystem::path& cwd = "/work/project") {
  SessionSpec spec;
  spec.target = TerminalTarget::of(AgentKind::Claude);
  spec.cwd = cwd;
  spec.cols = 120;
  spec.rows = 40;
  return spec;
}

// The base binding has an untracked origin; `exact_binding` and `fresh_binding` replace only the
// origin.
inline ProviderSessionBindingSnapshot sample_binding(const std::filesystem::path& cwd = "/work/project") {
  ProviderSessionBindingSnapshot b;
  b.token = kSampleToken;
  b.agent = AgentKind::Claude;
  b.binary_path = "/usr/local/bin/claude";
  b.config_dir = "/home/u/.claude";
  b.version = "2.1.0";
  b.cwd = cwd;
  b.origin = UntrackedOrigin{"inventory failed"};
  return b;
}

inline ProviderSessionBindingSnapshot exact_binding(const std::filesystem::path& cwd = "/work/project") {
  auto b = sample_binding(cwd);
  SessionRef ref;
  ref.id = "native-1";
  ref.cwd = cwd;
  ref.updated_at = SessionTime{1767225600, 5};
  ref.title = "fix the bug";
  ref.native_path = "/home/u/.claude/projects/p/native-1.jsonl";
  b.origin = ExactOrigin{ref};
  return b;
}

// A fresh binding whose baseline holds `entries` sessions; `folder` is the
// directory of their files (real agents' paths run long).
inline ProviderSessionBindingSnapshot fresh_binding(size_t entries, const std::filesystem::path& cwd = "/work/project",
                                                   const std::string& folder = "/home/u/.claude/projects/p/") {
  auto b = sample_binding(cwd);
  FreshOrigin fresh;
  for (size_t i = 0; i < entries; ++i) {
    // Ids count up from 100000, so each has the same digit count while `entries` stays below
    // 900000. Each id goes into both the identity set and the path set.
    const std::string id = std::to_string(100000 + i);
    fresh.baseline.insert(BindingIdentity{id, folder + id + ".jsonl"});
    fresh.baseline_paths.insert(folder + id + ".jsonl");
  }
  fresh.started_at = SessionTime{1767225600, 999'999'999};
  b.origin = std::move(fresh);
  return b;
}

inline SessionInfo sample_info(const std::filesystem::path& cwd = "/work/project") {
  SessionInfo info;
  info.id = kSampleId;
  info.target = TerminalTarget::of(AgentKind::Claude);
  info.cwd = cwd;
  info.created_at = 1767225000;
  info.pid = 4242;
  info.state = SessionState::running();
  return info;
}

inline PreparedSessionLaunch sample_launch(const std::filesystem::path& cwd = "/work/project") {
  PreparedSessionLaunch launch;
  launch.argv = {"/usr/local/bin/claude", "--resume", "native-1"};
  // The second variable's value itself holds an `=`.
  launch.env = {{"TERM", "xterm-256color"}, {"A", "b=c"}};
  launch.resumed = true;
  // The exact binding matches the resumed flag and the `--resume native-1` arguments.
  launch.provider = exact_binding(cwd);
  return launch;
}

// A launcher for registries that never launch anything.
class NoLauncher : public SessionLauncher {
 public:
  // Each preparation fails, so any attempt to launch shows up as an error.
  Result<PreparedSessionLaunch> prepare_fresh(const SessionSpec&) override { return AppError("no launcher"); }
  Result<PreparedSessionLaunch> prepare_resumed(const SessionSpec&) override { return AppError("no launcher"); }
  Result<PreparedSessionLaunch> prepare(const SessionSpec&) override { return AppError("no launcher"); }
};

// Parses JSON text for a reader under test; fails the test on bad text.
inline nlohmann::json parse(std::string_view text) {
  auto v = json_parse_strict(text);
  // Throwing fails the calling test with the reader's message.
  if (!v.ok()) throw std::runtime_error(v.error().to_string());
  return std::move(v).value();
}

// Writes a value with one of the writers under test.
template <typename F>
Result<std::string> write_with(F&& write) {
  // `finish` consumes the writer and returns its text, or the writer's error.
  JsonWriter out;
  write(out);
  return std::move(out).finish();
}

}  // namespace qh::test
