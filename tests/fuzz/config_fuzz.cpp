// Fuzzes the configuration loader the way a command meets it: the input is
// the user's config.toml and also a project's .quillhart/config.toml, read
// from disk, checked key by key and merged. Whatever the bytes, the loader
// must answer with settings or with located problems, and what it would
// print must hold no raw control character.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config_command.h"
#include "config/config_loader.h"
#include "core/text.h"

namespace {

namespace fs = std::filesystem;

struct Files {
  fs::path data_home;
  fs::path project_file;
};

const Files& files() {
  static const Files f = [] {
    char pattern[] = "/tmp/quillhart-config-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) __builtin_trap();
    Files out{fs::path(made) / "home", fs::path(made) / "project" / ".quillhart" / "config.toml"};
    fs::create_directories(out.data_home);
    fs::create_directories(out.project_file.parent_path());
    return out;
  }();
  return f;
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) __builtin_trap();
}

void expect_printable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const qh::Utf8Char c = qh::utf8_char_at(text, i);
    if (!c.valid || qh::is_control_char(c.code_point)) __builtin_trap();
    i += c.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Files& f = files();
  write(qh::user_config_path(f.data_home), text);
  write(f.project_file, text);
  const qh::ConfigLoad load =
      qh::load_config(f.data_home, f.project_file, [](std::string_view) { return std::optional<std::string>(); });

  if (const auto* problems = std::get_if<std::vector<qh::ConfigProblem>>(&load)) {
    if (problems->empty()) __builtin_trap();
    for (const auto& p : *problems) {
      if (p.location.empty() || p.message.empty()) __builtin_trap();
      expect_printable(qh::render_config_problem(p));
    }
    return 0;
  }
  for (const auto& entry : std::get<qh::EffectiveConfig>(load).entries) {
    expect_printable(qh::format_config_value(entry.value));
  }
  return 0;
}
