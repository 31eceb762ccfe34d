/*
 * Reads, merges and indexes the two memory files of `- key: value` lines. memory_write_facts takes
 * memory_writer_lock, reads the file whole, edits it as a list of lines and writes it back
 * atomically. It then records a SHA-256 digest of those bytes in a process-wide map, which
 * memory_is_own_write consults so a guard can tell this writer's changes from anyone else's.
 * Project memory refuses links on the `.quillhart` folder and the file, while user memory writes a
 * linked file's target. memory_render_index spends one character budget on recent tasks, then
 * project facts, then user facts, and returns them in the reverse order.
 */
#include "dot/memory.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>

#include "base/never_destroyed.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/text.h"
#include "dot/project_root.h"
#include "dot/slots.h"
#include "dot/task_log.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

// Memory files are a few dozen short lines; anything near this is not one.
constexpr size_t kMemoryFileMaxBytes = 4 * 1024 * 1024;
// Values are cut to this many bytes, with a marker, after blanks are collapsed; keys are never
// cut.
constexpr size_t kMemoryValueMaxBytes = 200;
// Each index line is cut to this before it is counted against the budget.
constexpr size_t kMemoryIndexLineMaxBytes = 240;
// Reserve left free: a line is shown only if the characters so far, the line and these 40 still
// fit in the budget.
constexpr size_t kMemoryLineHeadroom = 40;
// A memory file the writer creates gets what a plain write under the usual
// umask gives; an existing one keeps its mode.
constexpr unsigned kMemoryNewFileMode = 0644;
// Marks a line the writer never evicts; it is stripped from incoming values, so a proposed value
// cannot carry it.
constexpr std::string_view kPinned = "(pinned)";

struct MemoryFactLine {
  std::string_view key;
  std::string_view value;
};

// A fact line: trimmed, it begins "- " and holds ": " after that; the key
// runs to the first ": ".
std::optional<MemoryFactLine> memory_fact_line(std::string_view line) {
  const std::string_view t = trim(line);
  // "-key: v" with no blank after the dash is not a fact, nor is "- key:value", which has no ": ".
  if (t.size() < 2 || t.substr(0, 2) != "- ") return std::nullopt;
  const std::string_view rest = t.substr(2);
  // Example: "  - Tests: make check: all " gives key "Tests" and value "make check: all", since
  // only the first ": " splits.
  const size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) return std::nullopt;
  return MemoryFactLine{trim(rest.substr(0, sep)), trim(rest.substr(sep + 2))};
}

std::string memory_collapse_spaces(std::string_view text) {
  std::string out;
  for (std::string_view word : split_ascii_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool memory_is_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where a write of `path` lands: a linked user memory file is written where
// its link points, so the link stays.
std::filesystem::path memory_write_target(const std::filesystem::path& path) {
  if (!memory_is_link(path)) return path;
  std::error_code ec;
  auto target = std::filesystem::weakly_canonical(path, ec);
  // On failure the link path itself is returned, and the write then replaces the link, as the log
  // line says.
  if (ec) {
    QH_LOG_DEBUG("could not follow {}: {}; replacing the link", display_path(path), ec.message());
    return path;
  }
  return target;
}

// Permission bits, with setuid, setgid and sticky, come from the file after following links; a
// path stat cannot reach, such as a missing one, gets 0644.
unsigned memory_file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return static_cast<unsigned>(st.st_mode) & 07777;
  return kMemoryNewFileMode;
}

// One section of the index, spending from `budget` (characters).
std::string memory_render_section(std::string_view title, const std::vector<std::string_view>& lines,
                                  size_t& budget) {
  std::vector<std::string> items;
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    items.push_back(truncate_with_marker(t, kMemoryIndexLineMaxBytes));
  }
  if (items.empty()) return {};
  std::string section = fmt::format("## {}\n", title);
  size_t chars = utf8_char_count(section);
  size_t shown = 0;
  for (const auto& item : items) {
    const size_t item_chars = utf8_char_count(item);
    // Example: with budget 4000 and 3950 characters used, a 20-character item needs 3950 + 20 + 40
    // = 4010 > 4000, so it and every later item are skipped, even shorter ones.
    if (chars + item_chars + kMemoryLineHeadroom > budget) break;
    section += item;
    section += '\n';
    chars += item_chars + 1;
    ++shown;
  }
  // The count note and closing blank line are not budgeted in advance; the recount below clamps
  // the remaining budget at zero when they push past it.
  if (shown < items.size()) {
    section += fmt::format("(\xE2\x80\xA6 {} more lines in the file)\n", items.size() - shown);
  }
  section += '\n';
  const size_t used = utf8_char_count(section);
  budget = used > budget ? 0 : budget - used;
  return section;
}

// Digest of what the writer last wrote, per path, for this process.
std::mutex& memory_own_writes_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::string>& memory_own_writes() {
  static NeverDestroyed<std::map<std::string, std::string>> writes;
  return *writes;
}
void memory_note_own_write(const std::filesystem::path& path, std::string_view bytes) {
  const std::lock_guard lock(memory_own_writes_mutex());
  // The key is the lexically absolute path with links left unresolved, and each write replaces the
  // previous digest for that key.
  memory_own_writes()[absolute_lexically(path).string()] = sha256_hex(bytes);
}

}  // namespace

std::unique_lock<std::mutex> memory_writer_lock() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

// Both the path key and the digest must match, so contents written earlier to the same path stop
// counting once a newer write is noted.
bool memory_is_own_write(const std::filesystem::path& path, std::string_view bytes) {
  const std::lock_guard lock(memory_own_writes_mutex());
  auto it = memory_own_writes().find(absolute_lexically(path).string());
  return it != memory_own_writes().end() && it->second == sha256_hex(bytes);
}

std::filesystem::path project_memory_path(const std::filesystem::path& root) {
  return root / ".quillhart" / "memory.md";
}

std::filesystem::path user_memory_path(const std::filesystem::path& data_home) { return data_home / "memory.md"; }

Result<std::string> memory_read_file(const std::filesystem::path& path) {
  auto text = read_file_limited(path, kMemoryFileMaxBytes, FinalLink::Follow);
  if (!text.ok()) {
    if (text.error().os_error() == ENOENT) return std::string();
    return std::move(text).error().context(fmt::format("could not read {}", display_path(path)));
  }
  if (!is_valid_utf8(*text)) {
    return AppError("stream did not contain valid UTF-8").context(fmt::format("could not read {}", display_path(path)));
  }
  return std::move(text).value();
}

std::vector<std::pair<std::string, std::string>> memory_parse_facts(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> facts;
  for (std::string_view line : text_lines(text)) {
    if (auto fact = memory_fact_line(line)) facts.emplace_back(std::string(fact->key), std::string(fact->value));
  }
  return facts;
}

Result<std::optional<std::string>> memory_test_command(const std::filesystem::path& root) {
  QH_TRY_ASSIGN(text, memory_read_file(project_memory_path(root)));
  for (auto& [key, value] : memory_parse_facts(text)) {
    const std::string k = ascii_lower(key);
    // The first matching fact in file order wins, so an earlier "Tests" beats a later "test
    // command".
    if (k == "tests" || k == "test command" || k == "test-command" || k == "test_command") {
      return std::optional<std::string>(std::move(value));
    }
  }
  return std::optional<std::string>();
}

// Example: "  --  build  tool " collapses to "-- build tool", loses its dashes to " build tool"
// and trims to "build tool".
std::string memory_normalize_fact(std::string_view text) {
  const std::string collapsed = memory_collapse_spaces(text);
  std::string_view rest(collapsed);
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  return std::string(trim(rest));
}

bool memory_key_is_executing(std::string_view key) {
  std::string k = ascii_lower(key);
  for (char& c : k) {
    // With separators made blanks, "Test_Command", "run-script" and "Brain:Model" all match; being
    // a prefix test, it also catches "testing notes", "runtime" and "commands used".
    if (c == '-' || c == ':' || c == '_') c = ' ';
  }
  const std::string norm = memory_collapse_spaces(k);
  for (std::string_view prefix : {"test", "run", "command", "script", "build command", "brain model"}) {
    if (norm.starts_with(prefix)) return true;
  }
  return false;
}

Status memory_check_project_links(const std::filesystem::path& path) {
  for (const auto& p : {path.parent_path(), path}) {
    if (memory_is_link(p)) return AppError(dot_symlink_write_error(p).message);
  }
  return ok_status();
}

Result<size_t> memory_write_facts(const std::filesystem::path& path, size_t limit, const std::vector<Fact>& facts,
                                  MemoryTarget target) {
  if (target == MemoryTarget::Project) QH_TRY_STATUS(memory_check_project_links(path));
  // Held until return, so the read, the merge and the write form one step for anyone else taking
  // this lock.
  const auto writing = memory_writer_lock();
  QH_TRY_ASSIGN(text, memory_read_file(path));
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(text)) lines.emplace_back(line);

  for (const auto& fact : facts) {
    const std::string key = memory_normalize_fact(fact.key);
    std::string value = memory_collapse_spaces(replace_all(fact.value, kPinned, " "));
    // A key such as "a: b" would read back as key "a", so any key holding a colon is skipped.
    if (key.empty() || value.empty() || key.find(':') != std::string::npos) continue;
    value = truncate_with_marker(value, kMemoryValueMaxBytes);
    std::string line = fmt::format("- {}: {}", key, value);
    const std::string lower_key = ascii_lower(key);

    bool placed = false;
    for (auto& old : lines) {
      const auto old_fact = memory_fact_line(old);
      // Keys match regardless of case, and only the first matching line is replaced, taking the
      // new key's spelling.
      if (!old_fact || ascii_lower(old_fact->key) != lower_key) continue;
      if (old.find(kPinned) != std::string::npos && line.find(kPinned) == std::string::npos) {
        line += " ";
        line += kPinned;
      }
      old = std::move(line);
      placed = true;
      break;
    }
    if (placed) continue;
    // `limit` counts every line, headings, blanks and notes included, not only facts.
    if (lines.size() < limit) {
      lines.push_back(std::move(line));
      continue;
    }
    // A full file: the topmost unpinned fact gives way. Nothing else is
    // ever dropped, however long a person made the file.
    for (auto& old : lines) {
      // The new fact takes the evicted line's place; when every line is pinned or is not a fact,
      // it is dropped.
      if (!memory_fact_line(old) || old.find(kPinned) != std::string::npos) continue;
      old = std::move(line);
      break;
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';

  // User memory is written at its link's target so the link survives; project memory writes the
  // path itself with refuse_links set.
  const std::filesystem::path written =
      target == MemoryTarget::User ? memory_write_target(path) : path;
  AtomicWriteOptions options = AtomicWriteOptions::bare();
  options.mode = memory_file_mode(written);
  options.refuse_links = target == MemoryTarget::Project;
  if (Status ok = write_file_atomically(written, out, options); !ok.ok()) {
    return std::move(ok).error().context(fmt::format("could not write {}", display_path(path)));
  }
  // The digest is noted under the caller's path, not the link target, and only after a successful
  // write.
  memory_note_own_write(path, out);
  return lines.size();
}

Status memory_ensure_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so anything reachable at the path counts as present and is left untouched.
  if (::stat(path.c_str(), &st) == 0) return ok_status();
  const std::filesystem::path target = memory_write_target(path);
  AtomicWriteOptions options = AtomicWriteOptions::bare();
  options.mode = kMemoryNewFileMode;
  if (Status ok = write_file_atomically(target, kMemoryFileHeader, options); !ok.ok()) {
    return std::move(ok).error().context(fmt::format("could not write {}", display_path(path)));
  }
  return ok_status();
}

Result<size_t> memory_write_fact(const std::filesystem::path& data_home,
                                 const std::optional<std::filesystem::path>& project, const std::vector<Fact>& facts) {
  if (project) return memory_write_facts(project_memory_path(*project), kProjectMemoryLines, facts, MemoryTarget::Project);
  return memory_write_facts(user_memory_path(data_home), kUserMemoryLines, facts, MemoryTarget::User);
}

std::vector<Fact> fact_list_from_text(std::string_view text) {
  const auto object = extract_json_object(text);
  if (!object) return {};
  auto list = fact_list_from_json(*object);
  if (!list.ok()) {
    QH_LOG_DEBUG("no facts in the brain's answer: {}", list.error().to_string());
    return {};
  }
  std::vector<Fact> kept;
  for (auto& fact : list->facts) {
    if (memory_key_is_executing(fact.key)) continue;
    kept.push_back(std::move(fact));
    // Executing keys are dropped before counting, so up to three other facts survive even when
    // forbidden ones come first.
    if (kept.size() == 3) break;
  }
  return kept;
}

Result<std::string> memory_render_index(const std::filesystem::path& data_home,
                                        const std::optional<std::filesystem::path>& project,
                                        const std::vector<std::string>& recent) {
  QH_TRY_ASSIGN(user_text, memory_read_file(user_memory_path(data_home)));
  std::string project_text;
  if (project) {
    QH_TRY_ASSIGN(text, memory_read_file(project_memory_path(*project)));
    project_text = std::move(text);
  }
  size_t budget = kMemoryIndexBudget;
  std::vector<std::string_view> recent_lines;
  for (size_t i = 0; i < recent.size() && i < kTaskRecentLimit; ++i) recent_lines.push_back(recent[i]);
  // Recent tasks draw on the budget first and project memory next, so user memory gets what is
  // left.
  const std::string recent_section = memory_render_section("Recent tasks", recent_lines, budget);
  const std::string project_section = memory_render_section("About this project", split_lines(project_text), budget);
  const std::string user_section = memory_render_section("About the user", split_lines(user_text), budget);
  return user_section + project_section + recent_section;
}

Result<std::string> memory_load_index(const std::filesystem::path& data_home,
                                      const std::optional<std::filesystem::path>& project) {
  QH_TRY_ASSIGN(store, dot_db_open_in(data_home));
  // Runs before the log is read, so whatever it records shows up in the recent list.
  dot_settle_stopped_tasks(store);
  QH_TRY_ASSIGN(recent, task_log_recent(store, project));
  return memory_render_index(data_home, project, recent);
}

}  // namespace qh
