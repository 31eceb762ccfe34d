#pragma once
// The test side of the stand-in `gh` (tests/fixtures/bin/gh): answers written
// under a home directory, and the argument vectors of the calls it received.

#include <filesystem>
#include <string>
#include <vector>

namespace qh::test {

// One answer: `match` is a shell pattern over the arguments joined by blanks.
struct GhAnswer {
  std::string match;
  std::string out;
  std::string err;
  int exit_code = 0;
  bool hang = false;  // sleeps instead of answering
  bool once = false;  // used for one call only

  GhAnswer& stdout_text(std::string text) {
    out = std::move(text);
    return *this;
  }
  GhAnswer& stderr_text(std::string text) {
    err = std::move(text);
    return *this;
  }
  GhAnswer& exit(int code) {
    exit_code = code;
    return *this;
  }
  GhAnswer& hangs() {
    hang = true;
    return *this;
  }
  GhAnswer& only_once() {
    once = true;
    return *this;
  }
};

// An answer for the calls matching `match`, to fill in.
inline GhAnswer gh_call(std::string match) {
  GhAnswer a;
  a.match = std::move(match);
  return a;
}

class GhStandin {
 public:
  // The stand-in reads and writes `<home>/.gh-standin`.
  explicit GhStandin(std::filesystem::path home) : dir_(std::move(home) / ".gh-standin") {}

  // Adds an answer after those already given (answers are tried in order).
  void answer(const GhAnswer& answer);
  // The arguments of every call so far, oldest first.
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::filesystem::path dir_;
  int next_ = 0;
};

}  // namespace qh::test
