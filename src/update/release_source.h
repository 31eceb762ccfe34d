#pragma once
// Where releases come from and how one published file is fetched: the
// release source (a base URL), the addresses below it, and a download with
// `curl` under a byte limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/url.h"

namespace qh {

// The error of a download the server answered with an HTTP error status;
// carried as the payload of the AppError "{url} answered {detail}".
struct HttpError {
  std::string url;
  std::string detail;  // what curl said, after its "error: "
};

// The HttpError an error carries, or nullptr for any other failure.
const HttpError* http_error_of(const AppError& error);

// The first present of `--base-url`, QUILLHART_UPDATE_URL and
// QUILLHART_INSTALL_BASE_URL (a variable that is not valid UTF-8 counts as
// unset); a blank value, or none, means the built-in site. Trailing "/" are
// removed. Errors: "release source {} is not a URL", "release source {} is
// not allowed" (with validate_https_url's reason), "release source {} must
// not have a query or fragment".
Result<std::string> resolve_release_source(const std::optional<std::string>& base_url);

// The base without its trailing "/" followed by `path` (which begins with
// "/"), parsed. Fails with "bad release path {}".
Result<Url> release_url(std::string_view base, std::string_view path);

// Fetches `url` into `output` with curl (on PATH, allow-listed environment,
// curl's own retries and time limits) and at most `limit` bytes: the child
// cannot write more than limit + 1 bytes, whether or not the server sends a
// length. Errors: "curl is required to download releases", an HttpError,
// "{} is larger than {} bytes", "curl wrote nothing for {}", "could not
// download {}: {}". A partly written file stays for the caller to remove.
Status download_release_file(const Url& url, const std::filesystem::path& output, uint64_t limit);

}  // namespace qh
