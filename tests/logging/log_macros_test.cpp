/*
 * Tests the QH_LOG_ macros. While a level is off, arguments are neither evaluated nor formatted;
 * once a LogCapture listens, the message is formatted exactly once; and a macro can be the lone
 * statement of an if without braces.
 */
#include "logging/log_macros.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace qh {
namespace {

// An argument whose formatting is counted.
struct Counted {
  // Counter that the formatter below increments each time a Counted is formatted.
  int* formatted;
};

}  // namespace
}  // namespace qh

// Reuses the string_view formatter, so a Counted prints as counted while each format call is
// tallied through the pointer.
template <>
struct fmt::formatter<qh::Counted> : fmt::formatter<std::string_view> {
  auto format(const qh::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace qh {
namespace {

// The unit tests never set logging up, so without an observer every level
// is off.
TEST(LogMacros, NothingIsEvaluatedOrFormattedWhileTheLevelIsOff) {
  int evaluated = 0;
  int formatted = 0;
  const auto argument = [&] {
    ++evaluated;
    return Counted{&formatted};
  };
  ASSERT_FALSE(log_enabled(LogLevel::Debug));
  // A warn call is checked as well as a debug one. argument() would run only if a macro evaluated
  // its arguments before testing the level.
  QH_LOG_DEBUG("value {}", argument());
  QH_LOG_WARN("value {}", argument());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(formatted, 0);
}

TEST(LogMacros, WritesTheFormattedLineOnceWhenSomeoneListens) {
  test::LogCapture capture;
  int formatted = 0;
  ASSERT_TRUE(log_enabled(LogLevel::Debug));
  QH_LOG_DEBUG("could not remove {}: {} ({})", "/tmp/x", "Permission denied", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.debug_records(),
            (std::vector<std::string>{"could not remove /tmp/x: Permission denied (counted)"}));
}

TEST(LogMacros, AnIfWithoutBracesKeepsItsElse) {
  test::LogCapture capture;
  bool else_taken = false;
  for (bool failed : {true, false}) {
    // Without braces, the else pairs with this if only when the macro expands to a single
    // statement; a bare block or if would steal or break it. The loop takes both branches.
    if (failed)
      QH_LOG_DEBUG("failed: {}", 1);
    else
      else_taken = true;
  }
  EXPECT_TRUE(else_taken);
  EXPECT_EQ(capture.debug_records(), (std::vector<std::string>{"failed: 1"}));
}

}  // namespace
}  // namespace qh
