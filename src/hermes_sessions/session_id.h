#pragma once
// The shape a Hermes session identifier must have before it names a file:
// eight digits, "_", six digits, "_", then lower-case letters and digits.

#include <string_view>

namespace qh {

// Whether the whole identifier matches. Digits are any Unicode decimal
// digits; the pattern is compiled once and shared by all threads.
bool is_hermes_session_id(std::string_view id);

}  // namespace qh
