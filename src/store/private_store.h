#pragma once
// Opening a store that lives in a private directory: the directory is made
// 0700 and must be a real directory; the database file is made 0600 and must
// be a regular file with one link, owned by this user. Anything else is
// refused with the store's own message, never repaired.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/sqlite_db.h"

namespace qh {

struct PrivateStoreOptions {
  std::filesystem::path dir;
  std::string file_name;
  // The directory is a symbolic link or not a directory.
  std::string not_directory_message;
  // When set, a directory owned by another user is refused with it.
  std::optional<std::string> foreign_directory_message;
  // An existing directory's mode is tightened to 0700 (new ones always are).
  bool reset_directory_mode = true;
  // The file is a link, not a regular file, hard-linked or someone else's.
  std::string not_private_file_message;
  // The file cannot be opened at all (no rights, a link, a directory): that
  // message with the system's error as its cause, instead of the bare
  // message for a link or directory and "could not open {}" otherwise.
  bool open_failure_under_message = false;
  bool foreign_keys = false;     // PRAGMA foreign_keys=ON, and check it held
  bool synchronous_full = false;  // PRAGMA synchronous=FULL
};

struct PrivateStore {
  SqliteDb db;
  std::filesystem::path dir;   // canonical
  std::filesystem::path file;  // dir / file_name
};

Result<PrivateStore> open_private_store(const PrivateStoreOptions& options);

}  // namespace qh
