#pragma once

#include <cstdint>

namespace qh {

// Why a labelled issue was not admitted as a maintenance job.
enum class DenyReason : uint8_t {
  MissingActor,
  MissingLabel,
  IssueChanged,
  PermissionDenied,
  PermissionMissing,
  PermissionUncertain,
  PermissionError,
};

}  // namespace qh
