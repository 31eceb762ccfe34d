#pragma once

#include <filesystem>
#include <variant>

namespace qh {

// Paths of the backup commands arrive exactly as typed, neither resolved nor
// tested.

// `quillhart backup create`.
struct CreateArgs {
  std::filesystem::path out = ".";  // directory for the archive
  bool include_evidence = false;    // also archive job evidence
  bool json = false;
};

// `quillhart backup verify <ARCHIVE>`.
struct VerifyArgs {
  std::filesystem::path archive;
  bool json = false;
};

// `quillhart backup restore <ARCHIVE> --into <DIR>`.
struct RestoreArgs {
  std::filesystem::path archive;
  std::filesystem::path into;  // directory to restore into
  bool force = false;          // restore into a non-empty directory
  bool json = false;
};

// `quillhart backup <create|verify|restore>`.
struct BackupCommand {
  std::variant<CreateArgs, VerifyArgs, RestoreArgs> value;
};

}  // namespace qh
