#pragma once
// Short texts for how long ago something happened: the "5m ago" of session
// times in `status`, `doctor` and the troubleshooting report, and the
// "3 min ago" of the last release check in `doctor`.

#include <string>
#include <string_view>

#include "adapters/session_ref.h"

namespace qh {

// "{m}m ago" below an hour; "{h}h ago" below a day, hours rounded to the
// nearest, halves up; "{d}d ago" after that, days rounded the same way. A
// time after `now` is "0m ago".
std::string format_age_ago(const SessionTime& t, const SessionTime& now);
std::string format_age_ago(const SessionTime& t);

// The age of an RFC 3339 check time: "just now" up to 59 seconds (and for a
// time in the future), "{} min ago" below an hour, "{} h ago" below two days,
// "{} days ago" after that, all rounded down; "at an unknown time" when the
// text is not a date-time.
std::string update_check_age(std::string_view checked_at, const SessionTime& now);

}  // namespace qh
