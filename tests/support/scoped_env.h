#pragma once
// Process-state guards for unit tests: an environment variable, the time
// zone, the umask, the file size limit or the working directory changed for
// one scope and restored afterwards.

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qh::test {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// TZ set for one scope, and the C library told about it (and about the old
// value again afterwards).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string tz) {
    env_.emplace("TZ", std::move(tz));
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Files may not grow past `bytes` while it lives: a write beyond that fails
// with EFBIG, as a write to a full disk fails (SIGXFSZ is ignored meanwhile).
// Programs started while it lives dump no core (SIGQUIT's default would):
// the soft limit is 0 in this process, which they inherit, and the hard
// limit stays, so that a sanitizer runtime may still set the soft one as it
// starts. Set before a program starts: lowered in it afterwards, it may race
// with that runtime's own setting.
class ScopedNoCoreDumps {
 public:
  ScopedNoCoreDumps() {
    ::getrlimit(RLIMIT_CORE, &old_limit_);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
  }
  ~ScopedNoCoreDumps() { ::setrlimit(RLIMIT_CORE, &old_limit_); }
  ScopedNoCoreDumps(const ScopedNoCoreDumps&) = delete;
  ScopedNoCoreDumps& operator=(const ScopedNoCoreDumps&) = delete;

 private:
  struct rlimit old_limit_ {};
};

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit old_limit_ {};
  void (*old_handler_)(int) = SIG_DFL;
};

// The working directory changed to `dir` for one scope, and back to the one
// before (by its path) afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace qh::test
