/*
 * Tests log_settings_from_env and log_write. log_settings_from_env builds LogSettings from the
 * logging variables, an optional command-line format and a data home. log_write sends each
 * admitted record to the error stream and, when a file was opened, to the log file as well. If the
 * file cannot be used, file stays null after one notice, and logging carries on to the stream.
 */
#include "logging/log_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qh {
namespace {

// Flushes and rewinds first so that buffered writes are seen from the start of the file.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Sets every variable for one test: info level, JSON, file on, and size and keep unset so that
// their defaults apply.
struct LogEnv {
  LogEnv()
      : level("QUILLHART_LOG", "info"),
        format("QUILLHART_LOG_FORMAT", "json"),
        file("QUILLHART_LOG_FILE", "yes"),
        max("QUILLHART_LOG_MAX_BYTES", std::nullopt),
        keep("QUILLHART_LOG_KEEP", std::nullopt) {}
  test::ScopedEnv level, format, file, max, keep;
};

TEST(LogSettings, ReadsTheEnvironmentAndWritesBothPlaces) {
  test::TempDir t;
  LogEnv env;
  std::FILE* err = std::tmpfile();
  LogSettings s = log_settings_from_env(std::nullopt, t / "qh", err);
  EXPECT_EQ(s.threshold, LogLevel::Info);
  EXPECT_EQ(s.format, LogFormat::Json);
  ASSERT_NE(s.file, nullptr);
  log_write(s, err, LogLevel::Info, "hello");
  // Debug is below the Info threshold, so only hello is written, and the stream and the file hold
  // the same single line.
  log_write(s, err, LogLevel::Debug, "hidden");
  const std::string out = contents(err);
  EXPECT_EQ(count_lines(out), 1u);
  EXPECT_NE(out.find("\"message\":\"hello\""), std::string::npos);
  EXPECT_EQ(test::read_all(t / "qh" / "logs" / "quillhart.log"), out);
  std::fclose(err);
}

TEST(LogSettings, CommandLineFormatWins) {
  test::TempDir t;
  LogEnv env;
  std::FILE* err = std::tmpfile();
  // The argument overrides the json set in the environment.
  LogSettings s = log_settings_from_env(LogFormat::Text, t / "qh", err);
  EXPECT_EQ(s.format, LogFormat::Text);
  std::fclose(err);
}

TEST(LogSettings, SymbolicLinkDisablesTheFileOnceAndLoggingGoesOn) {
  test::TempDir t;
  LogEnv env;
  fs::create_directories(t / "qh" / "logs");
  t.write("elsewhere", "");
  fs::create_symlink(t / "elsewhere", t / "qh" / "logs" / "quillhart.log");
  std::FILE* err = std::tmpfile();
  // The symlinked log path is refused as in the sink tests. One notice line comes first, the warn
  // record still reaches err, and the link target stays empty.
  LogSettings s = log_settings_from_env(std::nullopt, t / "qh", err);
  EXPECT_EQ(s.file, nullptr);
  log_write(s, err, LogLevel::Warn, "still here");
  const std::string out = contents(err);
  ASSERT_EQ(count_lines(out), 2u) << out;
  EXPECT_TRUE(out.starts_with("quillhart: log file disabled: ")) << out;
  EXPECT_NE(out.find("still here"), std::string::npos);
  EXPECT_EQ(test::read_all(t / "elsewhere"), "");
  std::fclose(err);
}

TEST(LogSettings, FileOffByDefault) {
  test::TempDir t;
  LogEnv env;
  // enabled is not a switch word, so the file stays off. No data home directory is made and
  // nothing is written to err.
  test::ScopedEnv off("QUILLHART_LOG_FILE", "enabled");
  std::FILE* err = std::tmpfile();
  LogSettings s = log_settings_from_env(std::nullopt, t / "qh", err);
  EXPECT_EQ(s.file, nullptr);
  EXPECT_FALSE(fs::exists(t / "qh"));
  EXPECT_EQ(contents(err), "");
  std::fclose(err);
}

}  // namespace
}  // namespace qh
