#include "update/release_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_run.h"
#include "process_group/command_env.h"
#include "redact/redact.h"
#include "update/release_site.h"
#include "update/url_policy.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// curl's exit codes for an HTTP error status under --fail and for its own
// size limit.
constexpr int kCurlHttpError = 22;
constexpr int kCurlFileTooLarge = 63;
// What is kept of curl's standard output and error; it says little.
constexpr uint64_t kCurlStreamCap = 64 * 1024;

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

AppError larger_than_error(const Url& url, uint64_t limit) {
  return AppError(fmt::format("{} is larger than {} bytes", url.serialize(), limit));
}

// The size of the file at `path`, or nothing when there is none.
std::optional<uint64_t> written_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// What curl said on standard error, with secrets redacted and its lines
// shown as lines. curl repeats its message for every retry, so each line is
// kept once, in the order it first came.
std::string curl_error_detail(std::string_view err) {
  const std::string shown = escape_control_chars_by_line(redact_secrets(trim(utf8_lossy(err))).text);
  std::vector<std::string_view> kept;
  std::string detail;
  for (std::string_view line : text_lines(shown)) {
    if (std::find(kept.begin(), kept.end(), line) != kept.end()) continue;
    kept.push_back(line);
    if (!detail.empty()) detail += '\n';
    detail += line;
  }
  return detail;
}

}  // namespace

const HttpError* http_error_of(const AppError& error) { return error.payload<HttpError>(); }

Result<std::string> resolve_release_source(const std::optional<std::string>& base_url) {
  std::optional<std::string> chosen = base_url;
  if (!chosen) chosen = env_utf8("QUILLHART_UPDATE_URL");
  if (!chosen) chosen = env_utf8("QUILLHART_INSTALL_BASE_URL");
  if (!chosen || trim(*chosen).empty()) chosen = std::string(kBuiltInReleaseSite);
  const std::string base = strip_trailing_slashes(*chosen);
  auto url = parse_url(base);
  if (!url.ok()) return std::move(url).error().context(fmt::format("release source {} is not a URL", base));
  if (auto allowed = validate_https_url(*url); !allowed.ok()) {
    return std::move(allowed).error().context(fmt::format("release source {} is not allowed", url->serialize()));
  }
  if (url->query || url->fragment) {
    return AppError(fmt::format("release source {} must not have a query or fragment", url->serialize()));
  }
  return base;
}

Result<Url> release_url(std::string_view base, std::string_view path) {
  const std::string joined = strip_trailing_slashes(base) + std::string(path);
  auto url = parse_url(joined);
  if (!url.ok()) return std::move(url).error().context(fmt::format("bad release path {}", joined));
  return url;
}

Status download_release_file(const Url& url, const fs::path& output, uint64_t limit) {
  const std::string protocol = url.scheme == "https" ? "=https" : "=http";
  const std::string text = url.serialize();
  ChildCommand cmd("curl");
  command_env_allowlist(cmd, {});
  cmd.args({"--fail", "--silent", "--show-error", "--location", "--proto", protocol, "--proto-redir", protocol,
            "--retry", "2", "--connect-timeout", "15", "--max-time", "600", "--max-filesize",
            fmt::format("{}", limit), "--output", output.string(), text});
  // curl enforces --max-filesize only when the server sends a length; the
  // file-size limit stops a body without one at the first byte too many.
  cmd.file_size_limit(limit + 1);
  ChildLimits limits;
  limits.stream_cap = kCurlStreamCap;
  limits.on_cap = CapOverflow::Drain;
  auto run = run_child(cmd, limits);
  if (!run.ok()) return std::move(run).error().context("curl is required to download releases");

  const std::string detail = curl_error_detail(run->err);
  const std::optional<int> code = run->exit_code();
  if (code == 0) {
    std::error_code ec;
    const auto size = fs::file_size(output, ec);
    if (ec) return AppError::from_errno(ec.value()).context(fmt::format("curl wrote nothing for {}", text));
    if (size > limit) return larger_than_error(url, limit);
    return ok_status();
  }
  if (code == kCurlHttpError) {
    const size_t at = detail.find("error: ");
    HttpError http{text, at == std::string::npos ? detail : detail.substr(at + 7)};
    AppError error(fmt::format("{} answered {}", http.url, http.detail));
    return std::move(error).with_payload(std::move(http));
  }
  if (code == kCurlFileTooLarge) return larger_than_error(url, limit);
  // Stopped by the file-size limit: curl reports a failed write.
  if (const auto size = written_size(output); size && *size > limit) {
    log_record(LogLevel::Debug, fmt::format("curl stopped at the file-size limit for {}: {}", text, detail));
    return larger_than_error(url, limit);
  }
  return AppError(fmt::format("could not download {}: {}", text, detail));
}

}  // namespace qh
