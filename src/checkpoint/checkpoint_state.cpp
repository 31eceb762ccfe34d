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
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "handoff/json_strict.h"

namespace qh {

namespace {

std::filesystem::path state_path(const std::filesystem::path& workspace) {
  return workspace / ".quillhart" / "checkpoint-state.json";
}

// The whole file, or the errno of the failure.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return AppError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return AppError::from_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return AppError("not a regular file");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return AppError::from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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

Result<CheckpointMark> read_mark(const std::string& stem, const nlohmann::json& v, const StrictJson& doc) {
  if (!v.is_object()) return AppError(fmt::format("mark {} is not an object", stem));
  for (const char* key : {"pct", "at_unix"}) {
    if (doc.key_repeated({stem, key})) return AppError(fmt::format("duplicate field {} in mark {}", key, stem));
    if (!v.contains(key)) return AppError(fmt::format("missing field {} in mark {}", key, stem));
  }
  const auto& pct = v.at("pct");
  if (!pct.is_number()) return AppError(fmt::format("pct of mark {} is not a number", stem));
  auto at = json_as_u64(v.at("at_unix"));
  if (!at) return AppError(fmt::format("at_unix of mark {} is not an unsigned integer", stem));
  return CheckpointMark{to_f32(pct.get<double>()), *at};
}

}  // namespace

Result<CheckpointState> load_checkpoint_state(const std::filesystem::path& workspace) {
  const auto path = state_path(workspace);
  auto text = read_text_file(path);
  if (!text.ok()) {
    if (text.error().os_error() == ENOENT) return CheckpointState{};
    return std::move(text).error().context(fmt::format("could not read {}", path.string()));
  }
  if (trim(text.value()).empty()) return CheckpointState{};
  const auto corrupt = [&](std::string cause) {
    return AppError(std::move(cause)).context(fmt::format("corrupt checkpoint state at {}", path.string()));
  };
  auto doc = parse_json_strict(text.value());
  if (!doc) return corrupt("not valid JSON");
  if (!doc->value.is_object()) return corrupt("expected a JSON object of checkpoint marks");
  CheckpointState state;
  for (const auto& [stem, v] : doc->value.items()) {
    auto mark = read_mark(stem, v, *doc);
    if (!mark.ok()) return corrupt(mark.error().to_string());
    state[stem] = mark.value();
  }
  return state;
}

Status save_checkpoint_state(const std::filesystem::path& workspace, const CheckpointState& state) {
  const auto target = state_path(workspace);
  const auto parent = target.parent_path();
  if (parent.empty()) return AppError("checkpoint state path has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return AppError::from_errno(ec.value(), fmt::format("could not create {}", parent.string()));

  std::string text = "{";
  try {
    bool first = true;
    for (const auto& [stem, mark] : state) {
      if (!first) text += ',';
      first = false;
      text += nlohmann::json(stem).dump();
      text += fmt::format(R"(:{{"pct":{},"at_unix":{}}})", finite_pct(mark.pct), mark.at_unix);
    }
  } catch (const nlohmann::json::exception&) {
    return AppError("could not serialize checkpoint state");
  }
  text += '}';

  auto tmp = target;
  tmp.replace_extension(uuid_v4() + ".tmp");
  if (auto s = write_private_file(tmp, text); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not write temporary checkpoint state {}", tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return AppError::from_errno(err, fmt::format("could not install checkpoint state {}", target.string()));
  }
  if (::chmod(target.c_str(), 0600) != 0) return AppError::from_errno(errno);
  return ok_status();
}

}  // namespace qh
