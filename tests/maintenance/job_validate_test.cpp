/*
 * Checks the job field validators through a table. Each rule lists values it must accept and
 * values it must refuse, and every refusal must carry that rule's single message. Separate tests
 * cover the job ID shape and the fixed-length lowercase hex check.
 */
#include "maintenance/job_validate.h"

#include <gtest/gtest.h>

#include <functional>

namespace qh {
namespace {

// One validator under test, with its expected refusal message and sample values on each side.
struct Rule {
  const char* name;
  std::function<Status(std::string_view)> check;
  std::string message;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

TEST(JobValidate, EachRuleAcceptsAndRefuses) {
  // Samples sit at each length limit and one past it. The repository rule accepts "./b", "../b"
  // and "a/..." but refuses "a/." and "a/..". The evidence ref rule refuses a leading slash, a
  // leading "./" and any ".." component, yet passes "x..y" and empty components. The NUL sample is
  // built with an explicit length so the byte is not cut off.
  const Rule rules[] = {
      {"tenant", validate_tenant_id, "Tenant ID must be 1–64 lowercase letters, digits, dots, underscores or hyphens",
       {"local", "0a.b_c-d", std::string(64, 'a')},
       {"", "Local", "-local", ".x", "_x", std::string(65, 'a'), "a b", "a/b", "caf\xC3\xA9"}},
      {"owner", validate_owner, "Owner must be 1–128 visible ASCII characters",
       {"local-operator", "!", std::string(128, '~')},
       {"", "a b", std::string(129, 'a'), "tab\there", "caf\xC3\xA9", std::string("nul\0x", 5)}},
      {"repository", validate_repository, "Repository must be owner/name",
       {"a/b", "A.b_c-D/x.y", std::string(100, 'o') + "/" + std::string(100, 'n'), "./b", "../b", "a/..."},
       {"a/.", "a/..", "a/b/c", "/b", "a/", "a b/c", "ab", "", std::string(101, 'o') + "/n",
        "o/" + std::string(101, 'n'), "a/b c"}},
      {"idempotency key", validate_idempotency_key, "Idempotency key must be 1–200 visible ASCII characters",
       {"k", std::string(200, 'k'), "key:with/punct!"},
       {"", "a key", std::string(201, 'k')}},
      {"evidence ref", validate_evidence_ref, "Evidence ref must stay inside $QUILLHART_HOME",
       {"maintenance-evidence/x/y", "a/./b", "a//b", "a/b/", "x..y", ".hidden/x"},
       {"", "/x", "../bundle", "./x", ".", "a/../b", "a/..", "..", "/"}},
      {"worker id",
       [](std::string_view v) -> Status {
         // validate_worker_id returns a value-or-error result rather than a Status. The lambda
         // keeps only the error so it fits the Rule signature.
         auto r = validate_worker_id(v);
         if (!r.ok()) return std::move(r).error();
         return ok_status();
       },
       "Worker ID must contain 1–80 ASCII letters, digits, dots, underscores or hyphens",
       {"maint-4242-0123456789ab", "A.b_c", std::string(80, 'w')},
       {"", "a b", "a/b", std::string(81, 'w'), "w\xC3\xA9"}},
  };
  for (const Rule& rule : rules) {
    for (const auto& value : rule.accepted) {
      const Status s = rule.check(value);
      // gtest evaluates the streamed message only when the check fails, so error() is never read
      // from an ok Status.
      EXPECT_TRUE(s.ok()) << rule.name << " refused " << value << ": " << s.error().to_string();
    }
    for (const auto& value : rule.refused) {
      const Status s = rule.check(value);
      // ASSERT ends the test when a bad value is accepted, so the error() call below is never made
      // on an ok Status.
      ASSERT_FALSE(s.ok()) << rule.name << " accepted " << value;
      EXPECT_EQ(s.error().to_string(), rule.message) << rule.name;
    }
  }
}

TEST(JobValidate, JobIdShapeFromOutside) {
  // "job-" followed by 12 or 32 lowercase hex digits passes. Eleven or 33 digits, upper case, a
  // non-hex letter or a different prefix fails.
  for (const char* ok : {"job-0123456789ab", "job-0123456789abcdef0123456789abcdef"}) {
    EXPECT_TRUE(job_id_shape_ok(ok)) << ok;
  }
  for (const char* bad : {"job-0123456789AB", "job-0123456789a", "job-0123456789abcdef0123456789abcdef0",
                          "JOB-0123456789ab", "job_0123456789ab", "job-0123456789ag", ""}) {
    EXPECT_FALSE(job_id_shape_ok(bad)) << bad;
  }
}

TEST(JobValidate, LowerHex) {
  // The length must match exactly, and every character must be 0–9 or a–f.
  EXPECT_TRUE(is_lower_hex(std::string(64, 'f'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(64, 'F'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(63, 'f'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(63, 'f') + "g", 64));
}

}  // namespace
}  // namespace qh
