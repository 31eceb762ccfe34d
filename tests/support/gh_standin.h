#pragma once
// The test side of the stand-in `gh` (tests/fixtures/bin/gh): answers written
// under a home directory, and the argument vectors of the calls it received.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qh::test {

// One answer: `match` is a shell pattern over the arguments joined by blanks.
struct GhAnswer {
  std::string match;
  std::string out;
  std::string err;
  std::string head;   // printed before `out`
  std::string items;  // when not empty: jq runs the call's --jq program over it
  int exit_code = 0;
  bool hang = false;  // sleeps instead of answering
  bool once = false;  // used for one call only
  std::string clone_source;  // `repo clone R DIR`: git clones this into DIR

  GhAnswer& stdout_text(std::string text) {
    out = std::move(text);
    return *this;
  }
  GhAnswer& stderr_text(std::string text) {
    err = std::move(text);
    return *this;
  }
  // An `api --include` answer: the status line, then the headers, as gh
  // prints them (LF after the status line, CRLF after each header and after
  // the blank line).
  GhAnswer& http(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The body: jq (with the call's --jq program) over this raw document.
  GhAnswer& jq_over(std::string raw) {
    items = std::move(raw);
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
  GhAnswer& clones(std::string source) {
    clone_source = std::move(source);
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
  // For each call, the token and GIT_CONFIG_* variables it saw, as NAME=value.
  std::vector<std::vector<std::string>> call_env() const;
  // The copy of the --body-file of call `n` (from 1); "" without one.
  std::string body_file(size_t n) const;

 private:
  // Lines of unit-separated fields.
  static std::vector<std::vector<std::string>> read_lines(const std::filesystem::path& path);
  std::filesystem::path dir_;
  int next_ = 0;
};

}  // namespace qh::test
