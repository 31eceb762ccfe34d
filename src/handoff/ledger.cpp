#include "handoff/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/line_reader.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "platform/platform.h"

namespace qh {

namespace {

constexpr std::string_view kStateNames[] = {"prepared", "launched", "acked", "failed", "interrupted", "unconfirmed"};

std::optional<LedgerState> state_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i) {
    if (kStateNames[i] == name) return static_cast<LedgerState>(i);
  }
  return std::nullopt;
}

uint64_t now_unix_secs() {
  const int64_t ms = clock_now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

// Unknown members inside the status are ignored, like those of the receipt.
Result<LedgerStatus> read_status(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "internally tagged enum LedgerStatus"));
  QH_TRY_ASSIGN(name, r.required<std::string>("state"));
  auto state = state_from_name(name);
  if (!state) return json_unknown_variant(name, kStateNames);
  LedgerStatus status{*state, {}};
  if (status.has_reason()) {
    QH_TRY_ASSIGN(reason, r.required<std::string>("reason"));
    status.reason = std::move(reason);
  }
  return status;
}

struct StatusJson {
  static void write(JsonWriter& w, const LedgerStatus& status) {
    w.begin_object().member("state", kStateNames[static_cast<size_t>(status.state)]);
    if (status.has_reason()) w.member("reason", status.reason);
    w.end_object();
  }
  static Result<LedgerStatus> read(const nlohmann::json& v, const JsonPath&) { return read_status(v); }
};

// Counts by redaction rule, as an object.
struct RedactionsJson {
  static void write(JsonWriter& w, const std::map<std::string, uint64_t>& redactions) {
    w.begin_object();
    for (const auto& [rule, count] : redactions) w.member(rule, count);
    w.end_object();
  }
  static Result<std::map<std::string, uint64_t>> read(const nlohmann::json& v, const JsonPath&) {
    if (!v.is_object()) return json_invalid_type(v, "a map");
    std::map<std::string, uint64_t> out;
    for (const auto& [rule, count] : v.items()) {
      QH_TRY_ASSIGN(n, json_get<uint64_t>(count));
      out[rule] = n;
    }
    return out;
  }
};

// Unknown members are ignored.
constexpr JsonField<LedgerEntry> kEntryFields[] = {
    json_field<&LedgerEntry::id>("id"),
    json_field<&LedgerEntry::ts>("ts"),
    json_field<&LedgerEntry::kind>("kind"),
    json_field<&LedgerEntry::status, StatusJson>("status"),
    json_field<&LedgerEntry::source_agent>("source_agent"),
    json_field<&LedgerEntry::source_session>("source_session"),
    json_field<&LedgerEntry::target_agent>("target_agent"),
    json_field<&LedgerEntry::workspace>("workspace"),
    json_field<&LedgerEntry::git_branch>("git_branch"),
    json_field<&LedgerEntry::git_head>("git_head"),
    json_field<&LedgerEntry::handoff_path>("handoff_path"),
    json_field<&LedgerEntry::prompt_sha256>("prompt_sha256"),
    json_field<&LedgerEntry::fidelity>("fidelity"),
    json_field<&LedgerEntry::limitations>("limitations"),
    json_field<&LedgerEntry::redactions, RedactionsJson>("redactions"),
    json_field<&LedgerEntry::note_present>("note_present"),
    json_field<&LedgerEntry::chain_id>("chain_id"),
    // May be missing (false) but, when present, must be a boolean.
    json_field<&LedgerEntry::auto_>("auto", JsonPresence::DefaultedNotNull),
};

Result<LedgerEntry> read_entry(const nlohmann::json& v) {
  return json_read_record(v, "struct LedgerEntry", kEntryFields, JsonUnknownKeys::Ignore);
}

bool all_utf8(const LedgerEntry& e) {
  const auto ok = [](const std::optional<std::string>& v) { return !v || is_valid_utf8(*v); };
  for (const std::string* s : {&e.id, &e.kind, &e.status.reason, &e.source_agent, &e.source_session, &e.target_agent,
                               &e.workspace, &e.handoff_path, &e.prompt_sha256, &e.fidelity}) {
    if (!is_valid_utf8(*s)) return false;
  }
  for (const auto& l : e.limitations) {
    if (!is_valid_utf8(l)) return false;
  }
  for (const auto& [rule, _] : e.redactions) {
    if (!is_valid_utf8(rule)) return false;
  }
  return ok(e.git_branch) && ok(e.git_head) && ok(e.chain_id);
}

}  // namespace

std::string_view ledger_state_name(LedgerState state) { return kStateNames[static_cast<size_t>(state)]; }

bool ledger_archive_name(std::string_view name) {
  return name.starts_with("ledger-export-") && name.ends_with(".jsonl");
}

std::filesystem::path ledger_path(const std::filesystem::path& workspace) {
  return workspace / ".quillhart" / kLedgerFileName;
}

LedgerEntry ledger_entry_new(LedgerEntryInit init) {
  LedgerEntry e;
  e.id = uuid_v4();
  e.ts = now_unix_secs();
  e.kind = "handoff";
  e.status = LedgerStatus::prepared();
  e.source_agent = std::move(init.source_agent);
  e.source_session = std::move(init.source_session);
  e.target_agent = std::move(init.target_agent);
  e.workspace = std::move(init.workspace);
  e.git_branch = std::move(init.git_branch);
  e.git_head = std::move(init.git_head);
  e.handoff_path = std::move(init.handoff_path);
  e.prompt_sha256 = std::move(init.prompt_sha256);
  e.fidelity = std::move(init.fidelity);
  e.limitations = std::move(init.limitations);
  e.redactions = std::move(init.redactions);
  e.note_present = false;
  e.chain_id.reset();
  e.auto_ = false;
  return e;
}

Result<std::string> ledger_entry_to_json_line(const LedgerEntry& e) {
  // Text that is not UTF-8 would be altered on the way into JSON; a receipt
  // is stored exactly or not at all.
  if (!all_utf8(e)) return AppError("could not serialize ledger entry");
  JsonWriter w;
  json_write_record(w, e, kEntryFields);
  auto text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("could not serialize ledger entry");
  return text;
}

std::optional<LedgerEntry> ledger_entry_from_json_line(std::string_view line) {
  auto doc = json_parse_strict(line);
  if (!doc.ok()) {
    log_record(LogLevel::Debug, fmt::format("ledger line passed over: {}", doc.error().to_string()));
    return std::nullopt;
  }
  auto e = read_entry(doc.value());
  if (!e.ok()) {
    log_record(LogLevel::Debug, fmt::format("ledger line passed over: {}", e.error().to_string()));
    return std::nullopt;
  }
  return std::move(e).value();
}

Result<LockFile> ledger_lock(const std::filesystem::path& workspace) {
  const auto dir = workspace / ".quillhart";
  // Only the directories created here get 0700; an existing one keeps its mode.
  QH_TRY_STATUS(create_private_dirs(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return AppError("Ledger storage must be a real directory");
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) return AppError::from_errno(ec.value());
  const auto lock_path = resolved / kLedgerLockName;
  return wait_lock_file(lock_path, LockFileMessages{"Ledger lock must be a regular file", "could not lock handoff ledger",
                                                    fmt::format("could not open ledger lock {}", lock_path.string())});
}

Status ledger_for_each_entry(UniqueFd fd, const std::function<void(LedgerEntry&&)>& on_entry) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError("not a regular file");
  QH_TRY_ASSIGN(reader, LineReader::from_fd(std::move(fd), kLedgerMaxLineBytes));
  for (;;) {
    QH_TRY_ASSIGN(line, reader.next());
    if (!line) return ok_status();
    // A line cut inside a character (an interrupted append) or one too long
    // to be a receipt is skipped like any other unreadable line; it must not
    // hide the receipts after it.
    const char* skipped = nullptr;
    if (line->oversized) {
      skipped = "longer than 1 MiB";
    } else if (!is_valid_utf8(line->text)) {
      skipped = "not UTF-8";
    } else if (trim(line->text).empty()) {
      continue;
    } else {
      // A line that is not a receipt says why where it is parsed.
      if (auto e = ledger_entry_from_json_line(line->text)) on_entry(std::move(*e));
      continue;
    }
    log_record(LogLevel::Debug, fmt::format("receipt line at byte {} passed over: {}", line->offset, skipped));
  }
}

PrivateFileOptions ledger_file_options(PrivateFileOptions options) {
  options.not_regular = kLedgerFileRefused;
  options.hard_linked = kLedgerFileRefused;
  return options;
}

Status ledger_sync_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return AppError::from_errno(errno);
  if (auto s = platform::full_sync_fd(fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist ledger directory {}", dir.string()));
  }
  return ok_status();
}

Status ledger_append_entry(const LockFile& lock, const std::filesystem::path& workspace, const LedgerEntry& entry) {
  (void)lock;
  const auto path = ledger_path(workspace);
  auto opened = open_private_file(path, ledger_file_options({.append = true, .read_write = true}));
  if (!opened.ok()) {
    return private_file_failure(std::move(opened).error(), fmt::format("could not open ledger {}", path.string()));
  }
  UniqueFd fd = std::move(opened).value();
  QH_TRY_ASSIGN(json, ledger_entry_to_json_line(entry));

  // An append that was cut short (a full disk, a killed writer) leaves an
  // unterminated last line; gluing this receipt onto it would lose both, so
  // the receipt starts on a line of its own.
  std::string line;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return AppError::from_errno(errno, fmt::format("could not append to ledger {}", path.string()));
  }
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    while ((n = ::pread(fd.get(), &last, 1, st.st_size - 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return AppError::from_errno(n < 0 ? errno : EIO, fmt::format("could not append to ledger {}", path.string()));
    if (last != '\n') line += '\n';
  }
  line += json;
  line += '\n';
  if (auto s = write_all(fd.get(), line); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not append to ledger {}", path.string()));
  }
  if (auto s = platform::full_sync_fd(fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist ledger {}", path.string()));
  }
  QH_TRY_STATUS(ledger_sync_parent_dir(path));
  return ok_status();
}

Result<std::vector<LedgerEntry>> ledger_read_entries(const LockFile& lock, const std::filesystem::path& workspace,
                                                     std::optional<uint64_t> limit) {
  (void)lock;
  const auto path = ledger_path(workspace);
  const auto read_error = [&](AppError cause) {
    return std::move(cause).context(fmt::format("could not read ledger {}", path.string()));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<LedgerEntry>{};
    return read_error(AppError::from_errno(errno));
  }
  std::vector<LedgerEntry> entries;
  std::unordered_map<std::string, size_t> index;
  auto s = ledger_for_each_entry(std::move(fd), [&](LedgerEntry&& e) {
    if (auto it = index.find(e.id); it != index.end()) {
      entries[it->second] = std::move(e);
    } else {
      index.emplace(e.id, entries.size());
      entries.push_back(std::move(e));
    }
  });
  if (!s.ok()) return read_error(std::move(s).error());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LedgerEntry& a, const LedgerEntry& b) { return a.ts > b.ts; });
  if (limit && *limit < entries.size()) entries.resize(static_cast<size_t>(*limit));
  return entries;
}

}  // namespace qh
