/*
 * Decides whether a parsed URL may be requested. The credential check runs first, so even an https
 * URL that carries a user name is refused; only then are the scheme and the loopback host
 * considered.
 */
#include "update/url_policy.h"

namespace qh {

Status validate_https_url(const Url& url) {
  if (!url.username.empty() || url.password) {
    return AppError("URL must not embed credentials; use the configured environment variable");
  }
  if (url.scheme == "https") return ok_status();
  if (url.scheme == "http" && url.host_is_loopback()) return ok_status();
  return AppError("URL must use HTTPS outside loopback; use HTTPS or a localhost SSH tunnel");
}

}  // namespace qh
