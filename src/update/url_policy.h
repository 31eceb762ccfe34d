#pragma once
// Which addresses the program sends requests to: HTTPS anywhere, plain HTTP
// only to this machine, and never credentials written into the URL.

#include "base/result.h"
#include "core/url.h"

namespace qh {

// Fails with "URL must not embed credentials; use the configured environment
// variable" for a user name or password, and with "URL must use HTTPS outside
// loopback; use HTTPS or a localhost SSH tunnel" for anything but https or
// http to localhost, 127.x.x.x or ::1.
Status validate_https_url(const Url& url);

}  // namespace qh
