#pragma once

#include <filesystem>
#include <optional>

namespace qh {

// HOME when set and not empty, else "/". An empty HOME must not make the
// install places and data directories relative to whatever directory the
// program runs in.
std::filesystem::path install_home_dir();

// A directory variable with "~" expanded; unset or empty gives nothing, so
// an empty value never makes an agent's store the current directory.
std::optional<std::filesystem::path> install_dir_variable(const char* name);

}  // namespace qh
