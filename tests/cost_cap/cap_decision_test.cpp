/*
 * Table test for cost_cap_decide, which takes session spend, day spend and a CapConfig and returns
 * either nothing or a decision naming the cap that was reached. It also covers
 * format_cost_cap_stop_message, which turns that decision into the stop text.
 */
#include "cost_cap/cap_decision.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(CapDecision, Table) {
  struct CapDecisionCase {
    const char* name;
    double session;
    double day;
    CapConfig caps;
    std::optional<CapKind> kind;
    std::string message;
  };
  // A default CapConfig behaves as a $15 session cap and a $40 day cap. Reaching a cap exactly
  // stops the run, and when both caps are passed the session cap is the one reported. {2.0, 100.0}
  // sets session then day.
  const std::vector<CapDecisionCase> cases = {
      {"below both", 14.99, 39.99, {}, std::nullopt, ""},
      {"session cap exactly", 15.0, 15.0, {}, CapKind::SessionCap,
       "Stopped at $15.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume."},
      {"day cap exactly", 3.0, 40.0, {}, CapKind::DayCap,
       "Stopped at $40.00 \xE2\x80\x94 today cap is $40.00. Raise the cap to resume."},
      {"day over", 3.0, 41.0, {}, CapKind::DayCap,
       "Stopped at $41.00 \xE2\x80\x94 today cap is $40.00. Raise the cap to resume."},
      {"both: the session cap is told", 20.0, 50.0, {}, CapKind::SessionCap,
       "Stopped at $20.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume."},
      {"own caps", 2.5, 2.5, {2.0, 100.0}, CapKind::SessionCap,
       "Stopped at $2.50 \xE2\x80\x94 session cap is $2.00. Raise the cap to resume."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = cost_cap_decide(c.session, c.day, c.caps);
    // Presence is compared first, so the dereferences below run only when both sides have a
    // decision.
    ASSERT_EQ(d.has_value(), c.kind.has_value());
    if (!d) continue;
    EXPECT_EQ(d->kind, *c.kind);
    EXPECT_EQ(d->session_spend_usd, c.session);
    EXPECT_EQ(d->day_spend_usd, c.day);
    // The message quotes the spend of the cap that was hit. For example, "day over" reports 41.0
    // (the day spend) and not the session's 3.0.
    EXPECT_EQ(format_cost_cap_stop_message(*d), c.message);
  }
}

}  // namespace
}  // namespace qh
