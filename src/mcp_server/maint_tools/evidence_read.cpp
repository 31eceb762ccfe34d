/*
 * Reads a job's evidence below the data home, walking the reference component by component with
 * openat and never through a symbolic link. The file is hashed in full with SHA-256 while at most
 * parse_max bytes are kept and parsed strictly as JSON. The fresh digest is compared with the one
 * the job recorded, a bundle counts as verified only when that digest matches and its content says
 * `"verified": true`, and each check is summarized. evidence_read_json then renders an
 * EvidenceRead beside the job's recorded digest.
 */
#include "mcp_server/maint_tools/evidence_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/strict_reader.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

// The read size; memory held beyond it is bounded by parse_max, not by the file's size.
constexpr size_t kEvidenceChunk = 65536;

// The plain-name components of a reference, or nothing when it starts with
// "/" or ".", or holds "..".
std::optional<std::vector<std::string>> evidence_ref_components(std::string_view ref) {
  // Only a first component of exactly "." is refused; "a//b/./c" gives a, b and c, "a/" gives a,
  // and a name such as ".x" is kept.
  if (ref.empty() || ref.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  size_t at = 0;
  // The loop runs one step past the last slash so a trailing slash yields an empty final part,
  // which is then skipped.
  while (at <= ref.size()) {
    size_t slash = ref.find('/', at);
    if (slash == std::string_view::npos) slash = ref.size();
    std::string_view part = ref.substr(at, slash - at);
    at = slash + 1;
    if (part == "..") return std::nullopt;
    if (part == "." && first) return std::nullopt;
    first = false;
    if (part.empty() || part == ".") continue;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

UniqueFd evidence_open_at(int dir, const std::string& name, int flags) {
  // O_NOFOLLOW makes a link at any walked component fail with ELOOP, and O_NONBLOCK keeps a FIFO
  // from blocking the open before fstat rejects it.
  return UniqueFd(::openat(dir, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

struct EvidenceFile {
  UniqueFd fd;
  std::string kind;
  uint64_t size = 0;
};

// A regular file opened in `dir` (never through a link), with its size.
std::optional<EvidenceFile> evidence_regular_at(int dir, const std::string& name, std::string kind, bool* absent) {
  UniqueFd fd = evidence_open_at(dir, name, O_NONBLOCK);
  if (!fd.valid()) {
    // Only ENOENT marks the file as absent, so the caller can tell a missing evidence.json from a
    // link or other unopenable entry.
    if (absent) *absent = errno == ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return EvidenceFile{std::move(fd), std::move(kind), static_cast<uint64_t>(st.st_size)};
}

std::optional<EvidenceFile> evidence_choose(const std::filesystem::path& data_home, const std::string& ref) {
  auto parts = evidence_ref_components(ref);
  if (!parts) {
    QH_LOG_DEBUG("evidence reference {} is not a plain relative path", debug_quoted(ref));
    return std::nullopt;
  }
  UniqueFd dir(::open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  // Every component but the last must be a real directory; the data home itself is opened with a
  // plain open.
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    UniqueFd next = evidence_open_at(dir.get(), (*parts)[i], O_DIRECTORY);
    if (!next.valid()) {
      QH_LOG_DEBUG("evidence directory {} of {}: {}", (*parts)[i], ref, std::strerror(errno));
      return std::nullopt;
    }
    dir = std::move(next);
  }
  const std::string& last = parts->back();
  UniqueFd target = evidence_open_at(dir.get(), last, O_NONBLOCK);
  if (!target.valid()) {
    if (errno != ENOENT) {
      QH_LOG_DEBUG("evidence {} cannot be opened: {}", ref, std::strerror(errno));
      return std::nullopt;
    }
  } else {
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return std::nullopt;
    // A file named partial.json is a partial; any other regular file is a bundle.
    if (S_ISREG(st.st_mode)) {
      return EvidenceFile{std::move(target), last == "partial.json" ? "partial" : "bundle",
                          static_cast<uint64_t>(st.st_size)};
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    bool absent = false;
    // In a directory evidence.json wins, and partial.json is tried only when evidence.json does
    // not exist at all.
    if (auto f = evidence_regular_at(target.get(), "evidence.json", "bundle", &absent)) return f;
    if (!absent) {
      QH_LOG_DEBUG("evidence.json under {} is not a plain regular file", ref);
      return std::nullopt;
    }
    return evidence_regular_at(target.get(), "partial.json", "partial", nullptr);
  }
  // A last component that does not exist gives nothing.
  return std::nullopt;
}

nlohmann::json evidence_check_summary(const nlohmann::json& element) {
  // Each summary has all four keys, with passed false until an exit code of 0 is seen.
  nlohmann::json s = {{"duration_ms", nullptr}, {"exit_code", nullptr}, {"id", nullptr}, {"passed", false}};
  if (!element.is_object()) return s;
  if (auto id = element.find("id"); id != element.end()) s["id"] = *id;
  auto obs = element.find("observation");
  if (obs == element.end() || !obs->is_object()) return s;
  if (auto code = obs->find("exit_code"); code != obs->end() && code->is_number_integer()) {
    // An unsigned exit code above the int64_t maximum would not convert, so it stays null.
    if (!code->is_number_unsigned() || code->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      const int64_t v = code->get<int64_t>();
      s["exit_code"] = v;
      s["passed"] = v == 0;
    }
  }
  // The duration is copied as it stands, of any JSON type.
  if (auto d = obs->find("duration_ms"); d != obs->end()) s["duration_ms"] = *d;
  return s;
}

}  // namespace

nlohmann::json evidence_check_summaries(const nlohmann::json& content) {
  nlohmann::json out = nlohmann::json::array();
  if (!content.is_object()) return out;
  auto checks = content.find("checks");
  if (checks == content.end() || !checks->is_array()) return out;
  for (const auto& element : *checks) out.push_back(evidence_check_summary(element));
  return out;
}

std::optional<EvidenceRead> read_job_evidence(const std::filesystem::path& data_home, const JobRecord& job,
                                              uint64_t parse_max) {
  // A job without a reference, or with an empty one, has no evidence to read.
  if (!job.evidence_ref || job.evidence_ref->empty()) return std::nullopt;
  auto file = evidence_choose(data_home, *job.evidence_ref);
  if (!file) return std::nullopt;
  Sha256Stream hash;
  std::string kept;
  std::vector<char> buf(kEvidenceChunk);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file->fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried; any other error drops the whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      QH_LOG_DEBUG("evidence {} read failed: {}", *job.evidence_ref, std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hash.update(chunk);
    total += static_cast<uint64_t>(n);
    // Only a bundle within the parse limit is kept for parsing; a larger one
    // is hashed in chunks and never held.
    if (total <= parse_max) {
      kept.append(chunk);
    } else if (!kept.empty()) {
      // Swapping with an empty string frees the buffer once the limit is crossed; later chunks
      // only feed the hash.
      std::string().swap(kept);
    }
  }
  EvidenceRead read;
  read.kind = file->kind;
  read.digest = hash.finish_hex();
  // The size is the one fstat gave at open, while the digest covers the bytes actually read.
  read.size_bytes = file->size;
  if (total <= parse_max) {
    auto parsed = json_parse_strict(kept);
    // A document that fails strict parsing leaves content empty rather than failing the read.
    if (parsed) read.content = std::move(*parsed);
  }
  // A job with no recorded digest never matches.
  read.digest_matches = job.evidence_sha256 && *job.evidence_sha256 == read.digest;
  read.verified = read.kind == "bundle" && read.digest_matches && read.content && read.content->is_object() &&
                  read.content->contains("verified") && (*read.content)["verified"] == true;
  if (read.content) read.checks = evidence_check_summaries(*read.content);
  return read;
}

nlohmann::json evidence_read_json(const EvidenceRead& read, const JobRecord& job, uint64_t parse_max) {
  return {
      {"kind", read.kind},
      {"digest", read.digest},
      {"recorded_digest", job.evidence_sha256 ? nlohmann::json(*job.evidence_sha256) : nlohmann::json()},
      {"digest_matches", read.digest_matches},
      {"verified", read.verified},
      {"size_bytes", read.size_bytes},
      {"truncated", !read.content && read.size_bytes > parse_max},
      {"checks", read.checks},
      {"content", read.content ? *read.content : nlohmann::json()},
  };
}

}  // namespace qh
