#pragma once
// Reading a whole file as UTF-8 text without holding it: its bytes go to a
// sink in pieces that never split a character.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace qh {

// The error of a text that is not valid UTF-8.
AppError invalid_utf8_error();

// Fails with the operating system's error, with "not a regular file", or
// with "stream did not contain valid UTF-8" (pieces already handed over are
// then part of a text that must be discarded).
Status stream_utf8_file(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);

}  // namespace qh
