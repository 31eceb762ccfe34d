/*
 * Tests the control error code table: each code's wire name, its reading back from that name, its
 * retry flag and a non-empty recommended action, and that reading a name needs an exact match.
 */
#include "core/control_error.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

// Every code's wire name reads back as the same code; the advice and the
// retry flag are what clients act on.
TEST(ControlErrorCodes, WireNamesReadBackAndCarryTheirAdvice) {
  struct Row {
    ControlErrorCode code;
    const char* name;
    bool retry_safe;
  };
  // All eleven codes are listed; only Timeout and Busy are marked safe to retry.
  const Row rows[] = {
      {ControlErrorCode::Unauthorized, "unauthorized", false}, {ControlErrorCode::VersionMismatch, "version_mismatch", false},
      {ControlErrorCode::NotRunning, "not_running", false},    {ControlErrorCode::Unsupported, "unsupported", false},
      {ControlErrorCode::InvalidParams, "invalid_params", false}, {ControlErrorCode::NotFound, "not_found", false},
      {ControlErrorCode::Timeout, "timeout", true},            {ControlErrorCode::Denied, "denied", false},
      {ControlErrorCode::Internal, "internal", false},         {ControlErrorCode::Busy, "busy", true},
      {ControlErrorCode::Conflict, "conflict", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(control_error_code_name(row.code), row.name);
    EXPECT_EQ(control_error_code_from_name(row.name), row.code);
    EXPECT_EQ(control_error_retry_safe(row.code), row.retry_safe);
    EXPECT_FALSE(control_error_recommended_action(row.code).empty());
  }
  // Denied and Unauthorized share one piece of advice, and Conflict's advice is checked word for
  // word.
  EXPECT_EQ(control_error_recommended_action(ControlErrorCode::Denied),
            control_error_recommended_action(ControlErrorCode::Unauthorized));
  EXPECT_EQ(control_error_recommended_action(ControlErrorCode::Conflict),
            "Read the job with get_job, then act on its state.");
}

TEST(ControlErrorCodes, AnUnknownOrMiscasedNameIsNoCode) {
  // Reading a name is exact: a different case, a trailing space, a hyphen for the underscore, a
  // number or an empty string gives no code.
  for (const char* name : {"", "Internal", "internal ", "not-found", "11"}) {
    EXPECT_FALSE(control_error_code_from_name(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace qh
