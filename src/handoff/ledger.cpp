#include "handoff/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unordered_map>

#include "core/clock.h"
#include "core/random.h"
#include "core/text.h"
#include "handoff/json_strict.h"
#include "handoff/ledger_file.h"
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

constexpr std::string_view kRequiredKeys[] = {
    "id",        "ts",           "kind",          "status",   "source_agent", "source_session", "target_agent",
    "workspace", "handoff_path", "prompt_sha256", "fidelity", "limitations",  "redactions",     "note_present"};
constexpr std::string_view kOptionalKeys[] = {"git_branch", "git_head", "chain_id", "auto"};

bool is_known_key(std::string_view key) {
  return std::find(std::begin(kRequiredKeys), std::end(kRequiredKeys), key) != std::end(kRequiredKeys) ||
         std::find(std::begin(kOptionalKeys), std::end(kOptionalKeys), key) != std::end(kOptionalKeys);
}

bool read_string(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto& v = obj.at(key);
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Missing and null both mean absent.
bool read_optional_string(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<LedgerStatus> read_status(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto st = v.find("state");
  if (st == v.end() || !st->is_string()) return std::nullopt;
  auto state = state_from_name(st->get_ref<const std::string&>());
  if (!state) return std::nullopt;
  LedgerStatus status{*state, {}};
  if (status.has_reason()) {
    auto r = v.find("reason");
    if (r == v.end() || !r->is_string()) return std::nullopt;
    status.reason = r->get<std::string>();
  }
  return status;
}

Status sync_fd(int fd) { return platform::full_sync_fd(fd); }

}  // namespace

std::string_view ledger_state_name(LedgerState state) { return kStateNames[static_cast<size_t>(state)]; }

std::filesystem::path ledger_path(const std::filesystem::path& workspace) {
  return workspace / ".quillhart" / "ledger.jsonl";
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
  const auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json status;
  status["state"] = std::string(ledger_state_name(e.status.state));
  if (e.status.has_reason()) status["reason"] = e.status.reason;
  nlohmann::ordered_json redactions = nlohmann::ordered_json::object();
  for (const auto& [rule, count] : e.redactions) redactions[rule] = count;

  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["kind"] = e.kind;
  j["status"] = std::move(status);
  j["source_agent"] = e.source_agent;
  j["source_session"] = e.source_session;
  j["target_agent"] = e.target_agent;
  j["workspace"] = e.workspace;
  j["git_branch"] = opt(e.git_branch);
  j["git_head"] = opt(e.git_head);
  j["handoff_path"] = e.handoff_path;
  j["prompt_sha256"] = e.prompt_sha256;
  j["fidelity"] = e.fidelity;
  j["limitations"] = e.limitations;
  j["redactions"] = std::move(redactions);
  j["note_present"] = e.note_present;
  j["chain_id"] = opt(e.chain_id);
  j["auto"] = e.auto_;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return AppError("could not serialize ledger entry");
  }
}

std::optional<LedgerEntry> ledger_entry_from_json_line(std::string_view line) {
  auto doc = parse_json_strict(line);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  for (const auto& chain : doc->repeated_keys) {
    if (chain.size() == 1 && is_known_key(chain[0])) return std::nullopt;
    if (chain.size() == 2 && chain[0] == "status" && (chain[1] == "state" || chain[1] == "reason")) {
      return std::nullopt;
    }
  }
  const auto& v = doc->value;
  for (auto key : kRequiredKeys) {
    if (!v.contains(key)) return std::nullopt;
  }
  LedgerEntry e;
  if (!read_string(v, "id", e.id)) return std::nullopt;
  auto ts = json_as_u64(v.at("ts"));
  if (!ts) return std::nullopt;
  e.ts = *ts;
  if (!read_string(v, "kind", e.kind)) return std::nullopt;
  auto status = read_status(v.at("status"));
  if (!status) return std::nullopt;
  e.status = std::move(*status);
  if (!read_string(v, "source_agent", e.source_agent) || !read_string(v, "source_session", e.source_session) ||
      !read_string(v, "target_agent", e.target_agent) || !read_string(v, "workspace", e.workspace) ||
      !read_optional_string(v, "git_branch", e.git_branch) || !read_optional_string(v, "git_head", e.git_head) ||
      !read_string(v, "handoff_path", e.handoff_path) || !read_string(v, "prompt_sha256", e.prompt_sha256) ||
      !read_string(v, "fidelity", e.fidelity) || !read_optional_string(v, "chain_id", e.chain_id)) {
    return std::nullopt;
  }
  const auto& lims = v.at("limitations");
  if (!lims.is_array()) return std::nullopt;
  for (const auto& l : lims) {
    if (!l.is_string()) return std::nullopt;
    e.limitations.push_back(l.get<std::string>());
  }
  const auto& red = v.at("redactions");
  if (!red.is_object()) return std::nullopt;
  for (const auto& [rule, count] : red.items()) {
    auto n = json_as_u64(count);
    if (!n) return std::nullopt;
    e.redactions[rule] = *n;
  }
  const auto& note = v.at("note_present");
  if (!note.is_boolean()) return std::nullopt;
  e.note_present = note.get<bool>();
  if (auto a = v.find("auto"); a != v.end()) {
    if (!a->is_boolean()) return std::nullopt;
    e.auto_ = a->get<bool>();
  }
  return e;
}

LedgerLock::LedgerLock(LedgerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LedgerLock::~LedgerLock() { release(); }

void LedgerLock::release() {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  ::close(fd_);
  fd_ = -1;
}

Result<LedgerLock> ledger_lock(const std::filesystem::path& workspace) {
  const auto dir = workspace / ".quillhart";
  // Only the directories created here get 0700; an existing one keeps its mode.
  QH_TRY_STATUS(create_dirs_with_mode(dir, 0700));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return AppError("Ledger storage must be a real directory");
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) return AppError::from_errno(ec.value());
  const auto lock_path = resolved / "ledger.lock";
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return AppError::from_errno(errno, fmt::format("could not open ledger lock {}", lock_path.string()));
  struct stat lst {};
  if (::fstat(fd.get(), &lst) != 0 || !S_ISREG(lst.st_mode)) return AppError("Ledger lock must be a regular file");
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, fmt::format("could not open ledger lock {}", lock_path.string()));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, "could not lock handoff ledger");
  }
  return LedgerLock(fd.release());
}

Status ledger_check_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return AppError("Ledger file must be regular and not hard-linked");
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  return ok_status();
}

Status ledger_sync_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return AppError::from_errno(errno);
  if (auto s = sync_fd(fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist ledger directory {}", dir.string()));
  }
  return ok_status();
}

Status ledger_append_entry(const LedgerLock& lock, const std::filesystem::path& workspace, const LedgerEntry& entry) {
  (void)lock;
  const auto path = ledger_path(workspace);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return AppError::from_errno(errno, fmt::format("could not open ledger {}", path.string()));
  QH_TRY_STATUS(ledger_check_file(fd.get()));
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
  if (auto s = sync_fd(fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist ledger {}", path.string()));
  }
  QH_TRY_STATUS(ledger_sync_parent_dir(path));
  return ok_status();
}

Result<std::vector<LedgerEntry>> ledger_read_entries(const LedgerLock& lock, const std::filesystem::path& workspace,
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
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(AppError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return read_error(AppError("not a regular file"));

  std::vector<LedgerEntry> entries;
  std::unordered_map<std::string, size_t> index;
  auto s = for_each_line(fd.get(), [&](std::string_view line) {
    // A line cut inside a character (an interrupted append) is skipped like
    // any other unreadable line; it must not hide the receipts after it.
    if (!is_valid_utf8(line) || trim(line).empty()) return;
    auto e = ledger_entry_from_json_line(line);
    if (!e) return;
    if (auto it = index.find(e->id); it != index.end()) {
      entries[it->second] = std::move(*e);
    } else {
      index.emplace(e->id, entries.size());
      entries.push_back(std::move(*e));
    }
  });
  if (!s.ok()) return read_error(std::move(s).error());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LedgerEntry& a, const LedgerEntry& b) { return a.ts > b.ts; });
  if (limit && *limit < entries.size()) entries.resize(static_cast<size_t>(*limit));
  return entries;
}

}  // namespace qh
