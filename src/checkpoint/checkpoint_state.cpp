#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "checkpoint/checkpoint.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/strict_reader.h"
#include "json/writer.h"

#include <nlohmann/json.hpp>

namespace qh {

namespace {

std::filesystem::path state_path(const std::filesystem::path& workspace) {
  return workspace / ".quillhart" / "checkpoint-state.json";
}

// The whole file, or the errno of the failure.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return AppError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError("not a regular file");
  QH_TRY_ASSIGN(text, read_all(fd.get()));
  if (!is_valid_utf8(text)) return AppError("stream did not contain valid UTF-8");
  return text;
}

// A percentage as the nearest single-precision value.
float to_f32(double d) {
  if (std::fabs(d) <= FLT_MAX) return static_cast<float>(d);
  // Just beyond the largest float may still round down to it.
  return std::strtof(fmt::format("{}", d).c_str(), nullptr);
}

// Stored percentages are always finite numbers: a usage figure computed
// against an unknown (zero) context window must not turn into a null that no
// later read accepts.
float finite_pct(float pct) {
  if (std::isnan(pct)) return 0;
  if (std::isinf(pct)) return pct > 0 ? FLT_MAX : -FLT_MAX;
  return pct;
}

// Unknown members of a mark are ignored.
Result<CheckpointMark> read_mark(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct CheckpointMark"));
  QH_TRY_ASSIGN(pct, r.required<double>("pct"));
  QH_TRY_ASSIGN(at_unix, r.required<uint64_t>("at_unix"));
  return CheckpointMark{to_f32(pct), at_unix};
}

// The percentage's shortest single-precision text, as the double it reads as.
double pct_for_writing(float pct) { return std::strtod(fmt::format("{}", finite_pct(pct)).c_str(), nullptr); }

}  // namespace

Result<CheckpointState> load_checkpoint_state(const std::filesystem::path& workspace) {
  const auto path = state_path(workspace);
  auto text = read_text_file(path);
  if (!text.ok()) {
    if (text.error().os_error() == ENOENT) return CheckpointState{};
    return std::move(text).error().context(fmt::format("could not read {}", path.string()));
  }
  if (trim(text.value()).empty()) return CheckpointState{};
  const auto corrupt = [&](AppError cause) {
    return std::move(cause).context(fmt::format("corrupt checkpoint state at {}", path.string()));
  };
  auto doc = json_parse_strict(text.value());
  if (!doc.ok()) return corrupt(std::move(doc).error());
  if (!doc->is_object()) return corrupt(json_invalid_type(doc.value(), "a map"));
  CheckpointState state;
  for (const auto& [stem, v] : doc->items()) {
    auto mark = read_mark(v);
    if (!mark.ok()) return corrupt(std::move(mark).error());
    state[stem] = mark.value();
  }
  return state;
}

Status save_checkpoint_state(const std::filesystem::path& workspace, const CheckpointState& state) {
  JsonWriter w;
  w.begin_object();
  for (const auto& [stem, mark] : state) {
    if (!is_valid_utf8(stem)) w.fail(AppError("checkpoint stem is not valid UTF-8"));
    w.key(stem).begin_object().member("pct", pct_for_writing(mark.pct)).member("at_unix", mark.at_unix).end_object();
  }
  w.end_object();
  auto text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("could not serialize checkpoint state");
  return write_file_atomically(state_path(workspace), text.value(), AtomicWriteOptions::named("checkpoint state"));
}

}  // namespace qh
