/*
 * Fetches a release, checks it, and installs it. First the latest pointer is read in a private
 * temporary directory. Then, for the chosen version, the manifest, the checksum list and the
 * archive are downloaded into a work directory under the install root, and each is checked against
 * the others. The program is then unpacked with tar, and its --version output must match the
 * version asked for before install_version runs. Each step returns at the first failure. A
 * WorkDirRemoval declared right after each directory is created deletes it on every return. tar
 * and the version probe run in their own process groups, under time and output limits.
 */
#include "update/releases.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/build_host.h"
#include "platform/platform.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/child_run.h"
#include "update/release_records.h"
#include "update/release_source.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// What is kept of tar's and the probe's output.
constexpr uint64_t kReleaseChildOutputCap = 1024 * 1024;

// Removes a work directory when the step that made it ends, however it ends.
class WorkDirRemoval {
 public:
  explicit WorkDirRemoval(fs::path dir) : dir_(std::move(dir)) {}
  // A failed removal is only logged at debug level, so a leftover directory never turns a success
  // into a failure.
  ~WorkDirRemoval() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) log_record(LogLevel::Debug, fmt::format("could not remove {}: {}", display_path(dir_), ec.message()));
  }
  // Copying is deleted so that only one object removes the directory.
  WorkDirRemoval(const WorkDirRemoval&) = delete;
  WorkDirRemoval& operator=(const WorkDirRemoval&) = delete;

 private:
  fs::path dir_;
};

Status download_below(std::string_view base, std::string_view path, const fs::path& output, uint64_t limit) {
  // When the joined path does not parse, this returns before curl is started.
  QH_TRY_ASSIGN(url, release_url(base, path));
  return download_release_file(url, output, limit);
}

Result<std::string> read_downloaded(const fs::path& path, uint64_t limit) {
  return read_file_limited(path, static_cast<size_t>(limit));
}

// Why a bounded child run did not end by itself, in words.
std::string unfinished_run_text(const ChildRunResult& run, std::string_view program, uint64_t secs) {
  // Only an output-cap stop gets its own message; any other end that is not a normal exit is
  // reported as running past the time limit.
  if (run.end == ChildEnd::OutputCap) {
    return fmt::format("{} printed more than {} bytes", program, kReleaseChildOutputCap);
  }
  return fmt::format("{} did not finish within {} seconds", program, secs);
}

// The manifest's entry for this target, carried on to the checksum, download and size checks.
struct ReleaseArtifactCheck {
  std::string file;
  std::string sha256;
  uint64_t size = 0;
};

// Steps of the manifest: who it describes and which archive it names for
// this program's target.
Result<ReleaseArtifactCheck> check_manifest(std::string_view text, const Version& version) {
  auto parsed = release_manifest_from_json(text);
  if (!parsed.ok()) return std::move(parsed).error().context("release.json is not valid JSON");
  const ReleaseManifest& manifest = *parsed;
  // Both the schema version and the name must match; a manifest with either one different is
  // rejected before its version is parsed.
  if (manifest.schema_version != 1 || manifest.name != "quillhart") {
    return AppError("release.json is not a schema_version 1 quillhart manifest");
  }
  QH_TRY_ASSIGN(described, parse_version(manifest.version));
  const std::string wanted = version_display(version);
  // The versions are compared as parsed values, and the error shows the manifest's raw text with
  // control characters escaped.
  if (described != version) {
    return AppError(fmt::format("release.json describes {} instead of {}", escape_control_chars(manifest.version), wanted));
  }
  const std::string_view target = platform::build_target_name();
  const ReleaseArtifact* artifact = nullptr;
  // The first artifact whose target matches is used; later entries with the same target are never
  // looked at.
  for (const auto& a : manifest.artifacts) {
    if (a.target == target) {
      artifact = &a;
      break;
    }
  }
  if (artifact == nullptr) return AppError(fmt::format("release {} has no build for {}", wanted, target));
  // If version_display gives 1.2.3 and the target is T, the file must be named exactly
  // quillhart-1.2.3-T.tar.gz.
  const std::string expected_file = fmt::format("quillhart-{}-{}.tar.gz", wanted, target);
  if (artifact->file != expected_file) {
    return AppError(fmt::format("release.json names {} for {}, expected {}", escape_control_chars(artifact->file),
                                target, expected_file));
  }
  if (!is_sha256_hex(artifact->sha256)) {
    return AppError(fmt::format("release.json has a malformed sha256 for {}", artifact->file));
  }
  // A size of 0 is rejected. The size also becomes the download limit for the archive, so it must
  // fit under the archive cap.
  if (artifact->size < 1 || artifact->size > kReleaseArchiveMaxBytes) {
    return AppError(fmt::format("release.json lists {} as {} bytes; at most {} are accepted", artifact->file,
                                artifact->size, kReleaseArchiveMaxBytes));
  }
  return ReleaseArtifactCheck{artifact->file, artifact->sha256, artifact->size};
}

// Downloads, checks and unpacks the release into `work`; gives the new
// program's path.
Result<fs::path> fetch_verified_release(std::string_view base, const Version& version, const fs::path& work) {
  const std::string v = version_display(version);
  const std::string dir = fmt::format("/releases/{}/", v);
  // The manifest comes first because its artifact decides which checksum line is looked up and
  // which archive is fetched.
  QH_TRY_STATUS(download_below(base, dir + "release.json", work / "release.json", kReleaseMetadataMaxBytes));
  QH_TRY_ASSIGN(manifest_text, read_downloaded(work / "release.json", kReleaseMetadataMaxBytes));
  QH_TRY_ASSIGN(artifact, check_manifest(manifest_text, version));

  // A missing or failed SHA256SUMS download is an error, not a step to skip.
  if (auto sums = download_below(base, dir + "SHA256SUMS", work / "SHA256SUMS", kReleaseMetadataMaxBytes);
      !sums.ok()) {
    return std::move(sums).error().context(
        fmt::format("release {} has no SHA256SUMS; refusing to install an unverified binary", v));
  }
  QH_TRY_ASSIGN(sums_text, read_downloaded(work / "SHA256SUMS", kReleaseMetadataMaxBytes));
  QH_TRY_ASSIGN(sums, parse_sha256sums(sums_text));
  // The lookup gives nullopt for a file that is not listed, and nullopt compares unequal to any
  // string, so an unlisted archive fails the same way as a different digest.
  if (sha256sums_lookup(sums, artifact.file) != artifact.sha256) {
    return AppError(fmt::format("SHA256SUMS and release.json disagree about {}; refusing to install", artifact.file));
  }

  const fs::path archive = work / artifact.file;
  // Using the manifest's size as the limit stops a longer body at the first extra byte.
  QH_TRY_STATUS(download_below(base, dir + artifact.file, archive, artifact.size));
  QH_TRY_ASSIGN(digest, sha256_file_hex(archive));
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  // Both the digest and the exact size must match, and an error reading the size also fails; the
  // message shows only the digests, even when it was the size that differed.
  if (digest != artifact.sha256 || ec || size != artifact.size) {
    return AppError(fmt::format("SHA-256 mismatch for {} (expected {}, got {}); refusing to install", artifact.file,
                                artifact.sha256, digest));
  }

  QH_TRY_ASSIGN(exe, unpack_release(archive, work));
  const std::string reported = probe_binary_version(exe);
  // probe_binary_version returns empty when the program cannot run or does not finish in time, so
  // those cases fail here as well.
  if (reported != "quillhart " + v) {
    return AppError(
        fmt::format("the downloaded binary reports {}, expected \"quillhart {}\"; refusing to install",
                    escape_control_chars(reported), v));
  }
  return exe;
}

}  // namespace

Result<LatestRelease> read_latest_pointer(std::string_view base) {
  // A random uuid names the directory, and create_new_private_dir makes it new, so the
  // WorkDirRemoval below only deletes a directory this call created; a creation failure keeps only
  // the OS error number.
  const fs::path dir = platform::system_temp_dir() / fmt::format("quillhart-update-{}", uuid_v4());
  if (Status made = create_new_private_dir(dir); !made.ok()) return AppError::from_errno(made.error().os_error());
  WorkDirRemoval removal(dir);

  if (auto got = download_below(base, "/releases/latest.json", dir / "latest.json", kReleaseMetadataMaxBytes);
      !got.ok()) {
    // Only an HTTP error status is reported as nothing published yet; every other download failure
    // is passed on unchanged.
    if (const HttpError* http = http_error_of(got.error())) {
      return AppError(fmt::format("no release is published at {} yet ({})", base, http->detail));
    }
    return std::move(got).error();
  }
  QH_TRY_ASSIGN(text, read_downloaded(dir / "latest.json", kReleaseMetadataMaxBytes));
  auto pointer = latest_pointer_from_json(text);
  if (!pointer.ok()) return std::move(pointer).error().context("releases/latest.json is not valid JSON");
  if (pointer->schema_version != 1) {
    return AppError(
        fmt::format("releases/latest.json has schema_version {}; this quillhart reads 1", pointer->schema_version));
  }
  QH_TRY_ASSIGN(version, parse_version(pointer->version));
  const std::string expected = fmt::format("/releases/{}/release.json", version_display(version));
  // The pointer must name exactly the path built from the parsed version's display form, so a
  // pointer whose text differs from that path is rejected.
  if (pointer->manifest != expected) {
    return AppError(fmt::format("releases/latest.json points at {} instead of {}",
                                escape_control_chars(pointer->manifest), expected));
  }
  return LatestRelease{version, pointer->channel.value_or("stable")};
}

Result<InstallOutcome> fetch_and_install_release(std::string_view base, const Version& version,
                                                 const InstallLayout& layout) {
  // The name depends only on the process id, so a directory left behind by an earlier process with
  // the same id is removed first; a symlink there is removed rather than followed.
  const fs::path work = layout.root / "versions" / fmt::format(".update-{}", ::getpid());
  std::error_code ec;
  if (path_exists_no_follow(work)) {
    fs::remove_all(work, ec);
    if (ec) return AppError::from_errno(ec.value());
  }
  // In the install root, whose versions/ others read.
  if (Status made = create_public_dirs(work); !made.ok()) {
    return AppError::from_errno(made.error().os_error(), fmt::format("cannot create {}", display_path(work)));
  }
  WorkDirRemoval removal(work);
  QH_TRY_ASSIGN(exe, fetch_verified_release(base, version, work));
  // This is reached only after every check in fetch_verified_release has passed.
  return install_version(layout, version, exe);
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  // The whole file is read into memory with no size limit, and a final symlink is followed.
  auto bytes = read_file_limited(path, SIZE_MAX, FinalLink::Follow);
  if (!bytes.ok()) {
    // When the read error carries an OS error number, the error is rebuilt from that number alone
    // before the context is added.
    AppError cause = bytes.error().os_error() != 0 ? AppError::from_errno(bytes.error().os_error())
                                                    : std::move(bytes).error();
    return std::move(cause).context(fmt::format("cannot read {}", display_path(path)));
  }
  return sha256_hex(*bytes);
}

Result<fs::path> unpack_release(const fs::path& archive, const fs::path& work_dir) {
  const fs::path into = work_dir / "x";
  // Beside the new version in the install root, whose versions/ others read.
  if (Status made = create_public_dirs(into); !made.ok()) return AppError::from_errno(made.error().os_error());

  ChildCommand tar("tar");
  // Only the top-level "quillhart" member is extracted; when it is absent tar exits non-zero, and
  // that is reported as "has no quillhart binary".
  tar.args({"-xzf", archive.string(), "-C", into.string(), "quillhart"});
  // An archive within its download limit can still expand to gigabytes: an
  // entry past the limit fails tar before the disk fills.
  tar.file_size_limit(kUnpackedFileMaxBytes);
  tar.grouping(ProcessGrouping::NewProcessGroup);
  auto run = run_child(tar, bounded_limits(kUnpackTimeLimitSecs, kReleaseChildOutputCap, StopToken{}));
  if (!run.ok()) return std::move(run).error().context("tar is required to unpack releases");
  if (run->end != ChildEnd::Exited) {
    return AppError(fmt::format("{} has no quillhart binary: {}", display_path(archive),
                                unfinished_run_text(*run, "tar", kUnpackTimeLimitSecs)));
  }
  if (run->exit_code() != 0) {
    return AppError(fmt::format("{} has no quillhart binary: {}", display_path(archive),
                                escape_control_chars_by_line(trim(utf8_lossy(run->err)))));
  }

  const fs::path exe = into / "quillhart";
  std::error_code ec;
  // symlink_status does not follow a symlink entry, so only a regular file passes, and a link
  // inside the archive cannot point the install at another file.
  const auto status = fs::symlink_status(exe, ec);
  if (ec) return AppError::from_errno(ec.value());
  if (status.type() != fs::file_type::regular) {
    return AppError(fmt::format("the quillhart entry in {} is not a plain file", display_path(archive)));
  }
  // Replacing the permissions with 0755 makes the file executable whatever mode the archive
  // stored.
  fs::permissions(exe, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return AppError::from_errno(ec.value());
  return exe;
}

std::string probe_binary_version(const fs::path& exe, uint64_t time_limit_secs) {
  ChildCommand probe(exe.string());
  probe.arg("--version");
  probe.grouping(ProcessGrouping::NewProcessGroup);
  auto run = run_child(probe, bounded_limits(time_limit_secs, kReleaseChildOutputCap, StopToken{}));
  if (!run.ok()) {
    log_record(LogLevel::Debug, fmt::format("could not start {}: {}", display_path(exe), run.error().to_string()));
    return {};
  }
  // The exit code is not checked: once the program has exited, whatever it printed is returned,
  // and the caller compares that text.
  if (run->end != ChildEnd::Exited) {
    log_record(LogLevel::Debug, fmt::format("{} --version: {}", display_path(exe),
                                            unfinished_run_text(*run, "the version probe", time_limit_secs)));
    return {};
  }
  return std::string(trim(utf8_lossy(run->out)));
}

}  // namespace qh
