#include "support/gh_standin.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace qh::test {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace

GhAnswer& GhAnswer::http(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The status line ends in LF while headers end in CRLF; any status but 200 gets the reason
  // Status, e.g. 404 gives "HTTP/2.0 404 Status".
  head = fmt::format("HTTP/2.0 {} {}\n", status, status == 200 ? "OK" : "Status");
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return *this;
}

void GhStandin::answer(const GhAnswer& a) {
  const fs::path dir = dir_ / "answers" / fmt::format("{:04}", next_++);
  fs::create_directories(dir);
  write_text(dir / "match", a.match);
  write_text(dir / "stdout", a.out);
  write_text(dir / "stderr", a.err);
  if (!a.head.empty()) write_text(dir / "head", a.head);
  if (!a.items.empty()) write_text(dir / "items", a.items);
  write_text(dir / "exit", std::to_string(a.exit_code));
  if (a.hang) write_text(dir / "hang", "");
  if (a.once) write_text(dir / "once", "");
  if (!a.clone_source.empty()) write_text(dir / "clone", a.clone_source);
}

std::vector<std::vector<std::string>> GhStandin::calls() const { return read_lines(dir_ / "calls"); }

std::vector<std::vector<std::string>> GhStandin::call_env() const { return read_lines(dir_ / "env"); }

std::string GhStandin::body_file(size_t n) const {
  std::ifstream f(dir_ / fmt::format("body-{}", n), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::vector<std::string>> GhStandin::read_lines(const fs::path& path) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    std::string arg;
    for (char c : line) {
      // A field is kept only when its separator is reached, so text after a line's last separator
      // is not kept: "a␟b␟" gives {a, b}.
      if (c == '\x1f') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg.push_back(c);
      }
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

}  // namespace qh::test
