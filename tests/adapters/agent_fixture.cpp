/*
 * Test helpers that build a fake home for agent adapters. AgentHome sets HOME on construction and
 * keeps every environment change as a ScopedEnv, which the destructor undoes in reverse order.
 * install_store copies a fixture tree into the temporary directory, replacing path placeholders in
 * names and contents and turning .sql files into SQLite databases. standin writes a shell script
 * that exports settings and hands off to the shared agent-standin program.
 */
#include "adapters/agent_fixture.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "adapters/shared/claude_sessions.h"
#include "core/text.h"
#include "support/build_paths.h"

namespace qh::test {

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode, so fixture bytes reach substitution unchanged.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

fs::path agent_fixture_dir(std::string_view agent) {
  return fs::path(qh::test::fixtures_path()) / "agents" / std::string(agent);
}

// Sets access and modification times to the same whole second; AT_SYMLINK_NOFOLLOW changes a
// symlink itself rather than its target.
void set_mtime(const fs::path& p, int64_t unix_secs) {
  struct timespec times[2];
  times[0].tv_sec = unix_secs;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + p.string());
  }
}

void build_sqlite(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("cannot create " + db.string());
  char* err = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it, and the handle is closed before
  // anything is thrown.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(handle);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg);
}

AgentHome::AgentHome() {
  fs::create_directories(workspace());
  fs::create_directories(other());
  set_env("HOME", home().string());
}

void AgentHome::without_agents() {
  set_env("PATH", "/usr/bin:/bin");
  set_env("QUILLHART_HOME", data_home().string());
  // With PATH limited to system directories and each agent's override variable unset, the adapters
  // have nothing to find.
  for (AgentKind a : kAllAgents) set_env(agent_override_variable(a), std::nullopt);
}

AgentHome::~AgentHome() {
  // Undo the settings newest first, so a variable set twice ends as it began.
  while (!env_.empty()) env_.pop_back();
}

void AgentHome::set_env(const std::string& name, std::optional<std::string> value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

std::string AgentHome::substitute(std::string text, const fs::path& store) const {
  text = replace_all(text, "@WORKSPACE_ENC@", encode_claude_project_dir(workspace()));
  text = replace_all(text, "@WORKSPACE@", workspace().string());
  text = replace_all(text, "@OTHER@", other().string());
  text = replace_all(text, "@HOME@", home().string());
  text = replace_all(text, "@STORE@", store.string());
  return text;
}

fs::path AgentHome::install_store(std::string_view agent, std::string_view dest_name) {
  const fs::path src = agent_fixture_dir(agent);
  // An empty dest_name uses the agent name, so two stores of the same agent need distinct names.
  const fs::path dest = tmp_ / "stores" / std::string(dest_name.empty() ? agent : dest_name);
  fs::create_directories(dest);
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), src);
    // Placeholders are replaced in relative paths as well as in contents, so fixture file and
    // directory names can name the workspace or the store.
    fs::path target = dest / substitute(rel.string(), dest);
    if (it->is_directory()) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    const std::string content = substitute(slurp(it->path()), dest);
    if (target.extension() == ".sql") {
      // A .sql file becomes a database without the extension: "state.db.sql" is substituted and
      // then run as SQL into "state.db".
      target.replace_extension();
      build_sqlite(target, content);
    } else {
      std::ofstream out(target, std::ios::binary);
      out << content;
    }
  }
  return dest;
}

AgentInstall AgentHome::install(const fs::path& cfg, const fs::path& binary) const {
  return AgentInstall{binary, "1.2.3", cfg, "env"};
}

fs::path AgentHome::standin(std::string_view agent, const std::map<std::string, std::string>& vars,
                            std::string_view file_name) {
  const fs::path dir = tmp_ / "bin";
  fs::create_directories(dir);
  const fs::path program = dir / std::string(file_name.empty() ? agent : file_name);
  std::ofstream out(program, std::ios::trunc);
  out << "#!/bin/sh\n";
  out << "export STANDIN_AGENT='" << agent << "'\n";
  // std::map iterates in key order, so the exports always appear sorted by name.
  for (const auto& [k, v] : vars) {
    // Each single quote becomes '\'' so that the value survives inside single quotes; for example,
    // it's is written as 'it'\''s'.
    std::string quoted = replace_all(v, "'", "'\\''");
    out << "export " << k << "='" << quoted << "'\n";
  }
  out << "exec '" << (fs::path(qh::test::fixtures_path()) / "bin" / "agent-standin").string() << "' \"$@\"\n";
  out.close();
  // Mode 0755, so the script can be run directly.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return program;
}

}  // namespace qh::test
