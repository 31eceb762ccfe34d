/*
 * Tests AppError's text, context and payload behaviour. Each context call adds an outer message,
 * and to_string joins the messages outermost first with ": ", ending in the errno text. The error
 * number, a typed payload and a daemon error kind all survive both context and copying.
 * DaemonError's fixed display texts are also pinned here.
 */
#include "base/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace qh {
namespace {

// from_errno puts the system text for ENOENT after the given message.
Result<int> fails_deep() { return AppError::from_errno(ENOENT, "open /x"); }

Result<int> adds_context() {
  // QH_TRY_ASSIGN returns the error at once, so v + 1 is never reached.
  QH_TRY_ASSIGN(v, fails_deep());
  return v + 1;
}

TEST(AppError, PrintsContextChainOutermostFirst) {
  auto r = std::move(adds_context()).context("load config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "load config: open /x: No such file or directory");
  // message() gives only the outermost context, not the joined chain.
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
  // A payload is found only when asked for by the type it was stored with.
  EXPECT_EQ(copy.payload<std::string>(), nullptr);  // another type is not recognised
  EXPECT_EQ(AppError("plain").payload<Kind>(), nullptr);
  EXPECT_EQ(copy.to_string(), "maint get: job not found");
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST(DaemonErrorKinds, TextsAndKindSurviveContext) {
  EXPECT_EQ(DaemonError::not_running().display(), "quillhart daemon is not running");
  EXPECT_EQ(DaemonError::already_running().display(), "quillhart daemon is already running");
  EXPECT_EQ(DaemonError::unauthorized().display(), "daemon rejected the auth token");
  EXPECT_EQ(DaemonError::version_mismatch(3).display(),
            "daemon speaks protocol v3, this build speaks v2; restart the daemon");
  EXPECT_EQ(DaemonError::unknown_session("abc").display(), "no daemon session abc");
  // 1048576 bytes is 1 MiB.
  EXPECT_EQ(DaemonError::frame_too_large().display(), "daemon frame exceeds 1048576 bytes");
  EXPECT_EQ(DaemonError::remote("as sent").display(), "as sent");

  AppError e = AppError::from_daemon(DaemonError::unknown_session("s1"));
  e.context("could not attach");
  // The daemon error kind stays recognisable after from_daemon and a later context call.
  EXPECT_TRUE(e.is_daemon_error(DaemonError::Kind::UnknownSession));
  EXPECT_FALSE(e.is_daemon_error(DaemonError::Kind::Remote));
  EXPECT_EQ(e.to_string(), "could not attach: no daemon session s1");
  EXPECT_FALSE(AppError("plain").daemon_error().has_value());
}

}  // namespace
}  // namespace qh
