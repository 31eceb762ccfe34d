#pragma once

#include <filesystem>

namespace qh {

// HOME when set and not empty, else "/". An empty HOME must not make the
// install places and data directories relative to whatever directory the
// program runs in.
std::filesystem::path install_home_dir();

}  // namespace qh
