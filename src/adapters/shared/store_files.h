#pragma once
// Bounded, read-only access to files inside an agent's store. Files are
// opened without following a symbolic link at their last component, so a
// link planted in a store never leads a read out of it; such a link reads
// like a missing file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace qh {

// Bytes of a Claude transcript or a Grok summary that are ever looked at.
inline constexpr size_t kTranscriptPrefixBytes = 262144;
// Bytes read while looking for the end of a first line (one more than the
// longest first line accepted).
inline constexpr size_t kFirstLineReadBytes = 1048577;
// Bytes of a Muse transcript that are ever looked at.
inline constexpr size_t kMuseTranscriptBytes = 1048576;

// At most the first `limit` bytes, invalid UTF-8 replaced; nothing when the
// file cannot be opened or read.
std::optional<std::string> read_file_prefix_text(const std::filesystem::path& path, size_t limit);

// The lines within the first `limit` bytes, in order, each without its "\n"
// and one "\r" before it; the last piece is passed even when the limit cut
// it. Invalid UTF-8 is replaced. `visit` returns false to stop early.
// Returns false when the file cannot be opened or read.
bool for_each_prefix_line(const std::filesystem::path& path, size_t limit,
                          const std::function<bool(std::string_view line)>& visit);

// The first line: the bytes before the first line feed among the first
// 1048577 bytes (all of them when there is none, unless all 1048577 were
// read), invalid UTF-8 replaced, every trailing "\r" removed.
std::optional<std::string> read_first_line(const std::filesystem::path& path);

// The whole file as raw bytes. Nothing when the file is missing (or vanished,
// or is a symbolic link); an error for any other failure.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// The whole file as raw bytes, following symbolic links: for the program's
// own files. Nothing only when the file does not exist.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path);

// Every line of the whole file, streamed (never held whole), raw bytes
// without "\n" and one "\r" before it. Returns false when the file is
// missing, an error when it cannot be read.
Result<bool> for_each_store_file_line(const std::filesystem::path& path,
                                      const std::function<void(std::string_view line)>& visit);

// Whether metadata can be obtained for the path, following symbolic links.
bool path_exists(const std::filesystem::path& path);

// Whether a listing or metadata error says the entry (or its directory) went
// away while it was read.
bool vanished_entry(const std::error_code& ec);
// The type of a listed directory entry, not following a symbolic link:
// nothing when the entry vanished since it was listed, an error when its
// metadata cannot be read otherwise.
Result<std::optional<std::filesystem::file_type>> listed_entry_type(const std::filesystem::directory_entry& entry);

}  // namespace qh
