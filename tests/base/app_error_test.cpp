#include "base/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace qh {
namespace {

Result<int> fails_deep() { return AppError::from_errno(ENOENT, "open /x"); }

Result<int> adds_context() {
  QH_TRY_ASSIGN(v, fails_deep());
  return v + 1;
}

TEST(AppError, PrintsContextChainOutermostFirst) {
  auto r = std::move(adds_context()).context("load config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "load config: open /x: No such file or directory");
  EXPECT_EQ(r.error().message(), "load config");
  EXPECT_EQ(r.error().os_error(), ENOENT);
}

TEST(AppError, PlainMessageHasNoSeparator) {
  EXPECT_EQ(AppError("Invalid scheduler invocation").to_string(), "Invalid scheduler invocation");
}

struct Kind {
  int code = 0;
};

TEST(AppError, TypedPayloadSurvivesContextAndCopies) {
  AppError e = AppError("job not found").with_payload(Kind{7});
  e.context("maint get");
  const AppError copy = e;
  ASSERT_NE(copy.payload<Kind>(), nullptr);
  EXPECT_EQ(copy.payload<Kind>()->code, 7);
  EXPECT_EQ(copy.payload<std::string>(), nullptr);  // another type is not recognised
  EXPECT_EQ(AppError("plain").payload<Kind>(), nullptr);
  EXPECT_EQ(copy.to_string(), "maint get: job not found");
}

}  // namespace
}  // namespace qh
