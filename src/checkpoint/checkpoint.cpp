/*
 * Names a checkpoint file for one agent session and reads it back. The identity (version,
 * provider, session id, absolute workspace) is serialized to JSON with a fixed key order. Its
 * SHA-256 gives the file name under .quillhart/checkpoints. The prompt tells the agent to begin
 * the file with a marker line holding that same JSON. read_agent_checkpoint later uses the file
 * only if it lies inside the project, is a recent regular file of valid UTF-8, and its marker
 * parses to an identity equal to the expected one. Any rejection is logged at debug level and
 * yields no checkpoint.
 */
#include "checkpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"

#include <nlohmann/json.hpp>

namespace qh {

namespace {

// Must match the " -->" that checkpoint_request_prompt writes after the marker's JSON.
constexpr std::string_view kMarkerSuffix = " -->";

// Length of the longest valid UTF-8 prefix of `s`. `incomplete_tail` tells
// whether everything after it is the start of a character cut off by the end.
size_t utf8_valid_prefix(std::string_view s, bool& incomplete_tail) {
  // Stops at the first character utf8_char_at reports invalid; for "ab" followed by the first two
  // bytes of a three-byte character it returns 2, with the tail flagged when that character is
  // reported cut off.
  incomplete_tail = false;
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = utf8_char_at(s, i);
    if (!c.valid) {
      incomplete_tail = c.cut_off;
      return i;
    }
    i += c.size;
  }
  return i;
}

// The trace of a checkpoint file that is not used.
std::nullopt_t checkpoint_unused(const std::filesystem::path& path, std::string_view why) {
  // Returning nullopt lets every rejection in read_agent_checkpoint be a single return statement.
  log_record(LogLevel::Debug, fmt::format("checkpoint {} not used: {}", display_path(path), why));
  return std::nullopt;
}

AppError identity_error(AppError cause) {
  return std::move(cause).context("invalid checkpoint identity");
}

Result<AgentKind> read_provider(const std::string& name) {
  auto kind = agent_kind_from_name(name);
  if (!kind) return AppError(fmt::format("unknown agent `{}`", name));
  return *kind;
}

// The four keys handed to r.finish, in the same order as the positional array form.
constexpr std::string_view kIdentityKeys[] = {"version", "provider", "session_id", "workspace"};

Result<CheckpointIdentity> identity_from_array(const nlohmann::json& v) {
  // The array form is positional: version, provider, session_id, workspace.
  if (v.size() != 4) return AppError(fmt::format("invalid length {}, expected 4 elements", v.size()));
  CheckpointIdentity id;
  QH_TRY_ASSIGN(version, json_get<uint32_t>(v[0]));
  QH_TRY_ASSIGN(provider_name, json_get<std::string>(v[1]));
  QH_TRY_ASSIGN(provider, read_provider(provider_name));
  QH_TRY_ASSIGN(session, json_get<std::string>(v[2]));
  QH_TRY_ASSIGN(workspace, json_get<std::string>(v[3]));
  id.version = version;
  id.provider = provider;
  id.session_id = std::move(session);
  id.workspace = std::move(workspace);
  return id;
}

Result<CheckpointIdentity> identity_from_object(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct CheckpointIdentity"));
  CheckpointIdentity id;
  QH_TRY_ASSIGN(version, r.required<uint32_t>("version"));
  QH_TRY_ASSIGN(provider_name, r.required<std::string>("provider"));
  // The provider name is checked against the known agents before the remaining keys are read.
  QH_TRY_ASSIGN(provider, read_provider(provider_name));
  QH_TRY_ASSIGN(session, r.required<std::string>("session_id"));
  QH_TRY_ASSIGN(workspace, r.required<std::string>("workspace"));
  QH_TRY_STATUS(r.finish({kIdentityKeys[0], kIdentityKeys[1], kIdentityKeys[2], kIdentityKeys[3]}));
  id.version = version;
  id.provider = provider;
  id.session_id = std::move(session);
  id.workspace = std::move(workspace);
  return id;
}

}  // namespace

bool CheckpointIdentity::operator==(const CheckpointIdentity& other) const {
  // Workspaces compare by path components, not as raw strings.
  return version == other.version && provider == other.provider && session_id == other.session_id &&
         paths_equal_by_components(workspace, other.workspace);
}

CheckpointIdentity checkpoint_identity_new(const std::filesystem::path& workspace, AgentKind provider,
                                           std::string session_id) {
  CheckpointIdentity id;
  // The workspace is expanded to an absolute path, so the identity built when asking for a
  // checkpoint and the one built when reading it name the same workspace.
  id.version = 1;
  id.provider = provider;
  id.session_id = std::move(session_id);
  id.workspace = expand_tilde_absolute_path(workspace);
  return id;
}

Result<std::string> checkpoint_identity_for_session(const std::filesystem::path& workspace,
                                                    AgentKind provider, std::string_view session_id) {
  // A blank or all-whitespace session id is refused, since the file name depends on it.
  if (trim(session_id).empty()) return AppError("checkpoint requires an exact native session id");
  return checkpoint_file_stem(checkpoint_identity_new(workspace, provider, std::string(session_id)));
}

Result<std::string> checkpoint_identity_to_json(const CheckpointIdentity& id) {
  const std::string workspace = id.workspace.string();
  // Both texts must be valid UTF-8 before they go into JSON.
  if (!is_valid_utf8(workspace) || !is_valid_utf8(id.session_id)) {
    return AppError("could not serialize checkpoint identity");
  }
  JsonWriter w;
  // The member order is fixed, so one identity always gives the same text and hence the same file
  // stem.
  w.begin_object()
      .member("version", id.version)
      .member("provider", agent_kind_name(id.provider))
      .member("session_id", id.session_id)
      .member("workspace", workspace)
      .end_object();
  auto text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("could not serialize checkpoint identity");
  return text;
}

Result<CheckpointIdentity> checkpoint_identity_from_json(std::string_view text) {
  auto parsed = json_parse_strict(text);
  if (!parsed.ok()) return identity_error(std::move(parsed).error());
  const nlohmann::json& v = parsed.value();
  // Both the array and the object form are accepted; anything that is not an array goes to the
  // object reader.
  auto id = v.is_array() ? identity_from_array(v) : identity_from_object(v);
  if (!id.ok()) return identity_error(std::move(id).error());
  return id;
}

Result<std::string> checkpoint_file_stem(const CheckpointIdentity& id) {
  QH_TRY_ASSIGN(json, checkpoint_identity_to_json(id));
  // "<provider name>-" followed by the 64 hex digits of the SHA-256 of the identity JSON.
  return fmt::format("{}-{}", agent_kind_name(id.provider), sha256_hex(json));
}

Result<std::filesystem::path> checkpoint_relative_path(const CheckpointIdentity& id) {
  QH_TRY_ASSIGN(stem, checkpoint_file_stem(id));
  return std::filesystem::path(".quillhart") / "checkpoints" / (stem + ".md");
}

Result<std::string> checkpoint_request_prompt(const CheckpointIdentity& id) {
  QH_TRY_ASSIGN(rel, checkpoint_relative_path(id));
  QH_TRY_ASSIGN(json, checkpoint_identity_to_json(id));
  // The metadata line is the marker prefix, the identity JSON and " -->", which is exactly what
  // read_agent_checkpoint parses back.
  return fmt::format(
      "You're approaching a usage or context limit. Before doing anything else, write or overwrite `{}` in "
      "this workspace with a short status (<=40 lines). Create the parent directory if needed and keep this "
      "file private (mode 0600 on Unix). Start with this exact metadata line:\n{}{} -->\nThen use these "
      "headings: ## Goal, ## Earlier user constraints, ## Decisions made (with reasons), ## Current state, "
      "## Next step, ## Open questions. Preserve the original goal and earlier constraints unless the user "
      "superseded them. Do not include secrets, API keys, or credentials. Then continue the current task.",
      rel.string(), kCheckpointMarkerPrefix, json);
}

std::optional<std::string> read_agent_checkpoint(const std::filesystem::path& project, AgentKind agent,
                                                 std::string_view session_id) {
  // A blank session id yields nothing and logs nothing.
  if (trim(session_id).empty()) return std::nullopt;
  const CheckpointIdentity expected = checkpoint_identity_new(project, agent, std::string(session_id));
  auto rel = checkpoint_relative_path(expected);
  if (!rel.ok()) return checkpoint_unused(project, rel.error().to_string());
  const std::filesystem::path joined = project / rel.value();

  // The file must really live inside the project: a link anywhere on the way
  // that leads out of it disqualifies the checkpoint.
  const std::filesystem::path resolved = resolve_absolute_path(joined);
  if (!path_components_strictly_below(resolved, expected.workspace)) {
    return checkpoint_unused(joined, "it leads out of the project");
  }

  struct stat st {};
  // lstat does not follow a final link, so a link in the file's place fails the regular-file test
  // below.
  if (::lstat(joined.c_str(), &st) != 0) {
    // No checkpoint written is the usual case, not a failure.
    return errno == ENOENT ? std::nullopt : checkpoint_unused(joined, errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return checkpoint_unused(joined, "not a regular file");
  // Non-blocking, so a file swapped for a pipe in between cannot hang the handoff.
  UniqueFd fd(::open(joined.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return checkpoint_unused(joined, errno_text(errno));
  struct stat fst {};
  const int64_t now = clock_now_ms() / 1000;
  if (::fstat(fd.get(), &fst) != 0) return checkpoint_unused(joined, errno_text(errno));
  // The descriptor is checked again because the file may have been replaced between lstat and
  // open; a modification time in the future counts as too new.
  if (!S_ISREG(fst.st_mode) || static_cast<int64_t>(fst.st_mtime) > now ||
      now - static_cast<int64_t>(fst.st_mtime) > kCheckpointMaxAgeSecs) {
    return checkpoint_unused(
        joined, fmt::format("not a regular file written within the last {} seconds", kCheckpointMaxAgeSecs));
  }
  // Reading one byte past the limit shows whether the file is longer than the limit.
  auto read = read_up_to(fd.get(), kCheckpointMaxBytes + 1);
  if (!read.ok()) return checkpoint_unused(joined, read.error().to_string());
  std::string bytes = std::move(read).value();
  const bool over_limit = bytes.size() > kCheckpointMaxBytes;

  bool incomplete_tail = false;
  const size_t valid = utf8_valid_prefix(bytes, incomplete_tail);
  if (valid < bytes.size()) {
    // Only a character cut off at the end of what was read is dropped; invalid bytes anywhere else
    // reject the file.
    if (!incomplete_tail) return checkpoint_unused(joined, "not valid UTF-8");
    bytes.resize(valid);
  }

  const size_t nl = bytes.find('\n');
  if (nl == std::string::npos) return checkpoint_unused(joined, "its first line does not end");
  const std::string_view first(bytes.data(), nl);
  const std::string_view rest = std::string_view(bytes).substr(nl + 1);
  // The length test keeps the prefix and suffix from overlapping, so the inner length below cannot
  // underflow.
  if (first.size() < kCheckpointMarkerPrefix.size() + kMarkerSuffix.size() ||
      !first.starts_with(kCheckpointMarkerPrefix) || !first.ends_with(kMarkerSuffix)) {
    return checkpoint_unused(joined, "its first line is not a checkpoint marker");
  }
  const std::string_view inner = first.substr(
      kCheckpointMarkerPrefix.size(), first.size() - kCheckpointMarkerPrefix.size() - kMarkerSuffix.size());
  auto found = checkpoint_identity_from_json(inner);
  if (!found.ok()) return checkpoint_unused(joined, found.error().to_string());
  if (!(found.value() == expected)) return checkpoint_unused(joined, "its marker names another session");
  // A marker with nothing but whitespace below it is not used.
  if (trim(rest).empty()) return checkpoint_unused(joined, "nothing below its marker");

  const size_t used = first.size() + 1;
  // The marker line and its newline count against the limit; if they fill it alone, the body
  // budget is 0.
  const size_t budget = used >= kCheckpointMaxBytes ? 0 : kCheckpointMaxBytes - used;
  std::string body = truncate_with_marker(rest, budget);
  // Added whenever the file was longer than the limit, even if the body itself fit.
  if (over_limit) body += "\n\n[Checkpoint truncated at 8192 bytes; later content is omitted.]";
  return body;
}

}  // namespace qh
