/*
 * Checks is_hermes_session_id on accepted and refused identifiers. An identifier is a date group
 * of digits, an underscore, a time group, another underscore and a non-empty tail like the
 * accepted ones. Uppercase, slash, dot, hyphen, a short date group and any prefix are refused.
 */
#include "hermes_sessions/session_id.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(HermesSessionId, ShapeOfAnIdentifier) {
  for (const char* good : {"20260101_101010_abc123", "20260101_101010_0",
                           // Any decimal digits count, Arabic-Indic ones too.
                           "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6\xD9\xA0\xD9\xA1\xD9\xA0\xD9\xA1_101010_a"}) {
    EXPECT_TRUE(is_hermes_session_id(good)) << good;
  }
  for (const char* bad : {"20260101_101010_", "20260101_101010_ABC", "20260101_101010_a/b", "20260101_101010_a.b",
                          "20260101_101010_a-b", "2026010_101010_a", "x20260101_101010_a", "../20260101_101010_a"}) {
    EXPECT_FALSE(is_hermes_session_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace qh
