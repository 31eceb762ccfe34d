#pragma once
// Where the per-user state lives. Read from the environment on every call.

#include <filesystem>

namespace qh {

// HOME as set (an empty value gives the empty path), or "/" when unset.
std::filesystem::path home_dir_or_root();
// The data home: QUILLHART_HOME with a leading "~" expanded, or
// `.quillhart` under home_dir_or_root(). An empty QUILLHART_HOME counts as
// unset, so state never lands in whatever directory a command runs from.
std::filesystem::path quillhart_home_dir();
// Same rules as quillhart_home_dir(); kept as a separate name because callers
// are written against either, and both must agree on one directory.
std::filesystem::path quillhart_home_dir_expanded();

}  // namespace qh
