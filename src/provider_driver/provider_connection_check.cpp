// The connection check of a custom provider: one curl request, the key sent
// from a private header file that is removed afterwards.

#include <cerrno>

#include <fmt/format.h>

#include "core/env.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "process_group/bounded.h"
#include "provider_driver/custom_providers.h"
#include "redact/redact.h"

namespace qh {

namespace {

constexpr uint64_t kCurlLimitSecs = 7;
constexpr size_t kCurlErrorBytes = 200;

// Removes the header file when the check ends, however it ends.
struct HeaderFile {
  std::filesystem::path path;
  ~HeaderFile() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) log_record(LogLevel::Debug, fmt::format("could not remove {}: {}", display_path(path), ec.message()));
  }
};

ProviderConnectionCheck read_curl(const ChildRunResult& run, bool key_sent) {
  ProviderConnectionCheck c;
  if (run.exit_code() != 0) {
    std::string err(trim(run.err_text()));
    // A curl that says nothing still failed to reach the endpoint.
    if (err.empty()) err = "could not connect";
    c.message = redact_secrets(fmt::format("curl exited {}: {}", run.exit_code().value_or(-1),
                                           truncate_with_marker(err, kCurlErrorBytes)))
                    .text;
    return c;
  }
  c.reached = true;
  const auto status = parse_u64_decimal(trim(run.out_text()));
  if (status && *status <= 0xFFFF) {
    c.http_status = static_cast<uint16_t>(*status);
    c.message = fmt::format("HTTP {}", *c.http_status);
  } else {
    c.message = "no HTTP status returned";
  }
  if (key_sent) c.key_accepted = c.http_status && *c.http_status != 401 && *c.http_status != 403;
  return c;
}

}  // namespace

Result<ProviderConnectionCheck> check_custom_provider(const CustomProvider& provider) {
  QH_TRY_STATUS(validate_custom_provider(provider));
  HeaderFile header;
  const auto key = env_utf8(provider.api_key_env.c_str());
  if (key) {
    const auto path =
        platform::system_temp_dir() / fmt::format("quillhart-provider-check-{}.header", uuid_v4());
    if (auto written = write_new_private_file(path, fmt::format("Authorization: Bearer {}\n", *key)); !written.ok()) {
      // A file that was partly written is ours to remove; one that was there
      // before is not.
      if (written.error().os_error() != EEXIST) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
      return std::move(written).error().context("write temporary auth header file");
    }
    header.path = path;
  }
  // Silent but for its error: why the endpoint was not reached is curl's
  // own text.
  std::vector<std::string> argv = {
      "curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "--connect-timeout", "5", "--max-time", "5"};
  if (key) {
    argv.emplace_back("-H");
    argv.push_back("@" + header.path.string());
  }
  argv.push_back(provider.base_url);
  auto run = run_bounded_command(argv, kCurlLimitSecs);
  if (!run.ok()) return std::move(run).error().context("running curl for connection check");
  return read_curl(*run, key.has_value());
}

}  // namespace qh
