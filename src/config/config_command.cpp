/*
 * Runs the two config subcommands against a context that holds the output streams, the data home,
 * the working directory and the environment. Both resolve the project config first, and then,
 * unless validate is given a single file, load the user file, the project file and the environment
 * through load_config. show prints the loaded entries as a padded table or as JSON. validate
 * collects problems, reports them, then returns an error if there were any. Cells are padded by
 * UTF-8 character count and text values are quoted with escapes, so non-ASCII keys and values line
 * up in the table.
 */
#include "config/config_command.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/never_destroyed.h"
#include "core/data_home.h"
#include "core/env.h"
#include "core/shown_text_buf.h"
#include "core/text.h"
#include "json/writer.h"

namespace qh {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;  // std::map-backed: keys come out in ascending byte order

// "found" for an existing regular file (links followed), "missing" otherwise.
bool file_found(const fs::path& p) {
  // The error_code overload keeps a missing or unreadable path from throwing; a failed status is
  // not a regular file, so such a path reads as missing.
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

std::string checked_file_text(const fs::path& p) {
  // For example "<path> (found)"; validate lists these texts as what it checked.
  return fmt::format("{} ({})", display_path(p), file_found(p) ? "found" : "missing");
}

Json config_path_json(const fs::path& p) { return Json{{"found", file_found(p)}, {"path", display_path(p)}}; }

Json config_value_json(const ConfigValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // An unset value becomes JSON null; int64, bool, text and a list of texts convert
          // directly through nlohmann's constructors.
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

// Pretty form with two-space indentation and keys in ascending order, then a
// newline.
Result<std::string> pretty(const Json& doc) {
  // A serialisation failure is returned as the error, and nothing is written.
  QH_TRY_ASSIGN(text, json_to_string(doc, JsonStyle::Pretty));
  return text + "\n";
}

// Characters shown as escapes inside a quoted text: controls, format and
// private-use characters, and separators other than the plain blank.
bool is_non_printable(std::string_view utf8_char) {
  // NeverDestroyed compiles the pattern once, on the first call, and keeps it for the rest of the
  // process. \p{C} covers controls, format, private-use and unassigned characters; \p{Z} covers
  // all separators.
  static const NeverDestroyed<RE2> pattern(R"([\p{C}\p{Z}])");
  return RE2::FullMatch(utf8_char, *pattern);
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  // i advances by the byte length of each decoded character, so a multi-byte character is copied
  // or escaped whole.
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    const std::string_view ch = text.substr(i, c.size);
    const char32_t cp = c.code_point;
    i += c.size;
    // The common escapes are handled first, and continue skips the generic check below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    const bool escape = is_control_char(cp) || (cp >= 0x80 && is_non_printable(ch));
    if (escape) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// For example, 1 gives "1 config problem" and 3 gives "3 config problems".
std::string problems_count_text(size_t n) { return fmt::format("{} config problem{}", n, n == 1 ? "" : "s"); }

}  // namespace

Status config_command_run(const ConfigCommand& command, CommandContext& ctx) {
  // The variant has two alternatives, so anything that is not ShowArgs is ValidateArgs.
  if (const auto* show = std::get_if<ShowArgs>(&command.value)) return config_show_run(*show, ctx);
  return config_validate_run(std::get<ValidateArgs>(command.value), ctx);
}

std::string format_config_value(const ConfigValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "(unset)";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Plain texts and list items share quote_text, so a list shows as ["a", "b"] with the
          // same escapes as a single text.
          return quote_text(v);
        } else {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += quote_text(v[i]);
          }
          return out + "]";
        }
      },
      value);
}

std::string format_config_table_row(const size_t widths[4], const std::vector<std::string_view>& cells) {
  std::string line;
  // At most four cells are used, and extra cells are ignored; a row with fewer cells simply ends
  // early.
  for (size_t i = 0; i < cells.size() && i < 4; ++i) {
    if (i) line += "  ";
    line += cells[i];
    // Width counts UTF-8 characters, not bytes, so a two-byte é takes one column.
    size_t n = utf8_char_count(cells[i]);
    if (n < widths[i]) line.append(widths[i] - n, ' ');
  }
  std::string_view trimmed = trim(line);
  // end is the offset of the trimmed text's end within line, so only trailing blanks are cut; the
  // last cell's padding is always dropped, and an all-blank row becomes empty.
  size_t end = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - line.data()) + trimmed.size();
  line.resize(end);
  return line;
}

void print_config_table_row(std::ostream& out, const size_t widths[4], const std::vector<std::string_view>& cells) {
  out << format_config_table_row(widths, cells) << '\n';
}

namespace {

// The entries `config show` lists: those set somewhere, or all of them with
// --effective.
std::vector<const ConfigEntry*> shown_entries(const EffectiveConfig& config, bool effective) {
  std::vector<const ConfigEntry*> selected;
  for (const auto& entry : config.entries) {
    // A default source means the key is set nowhere, so without --effective it is hidden.
    if (effective || !std::holds_alternative<ConfigSourceDefault>(entry.source)) selected.push_back(&entry);
  }
  return selected;
}

const char* data_home_source(const CommandContext& ctx) {
  return ctx.data_home_from_env ? "env QUILLHART_HOME" : "default";
}

Status print_config_json(const CommandContext& ctx, const EffectiveConfig& config,
                         const std::optional<fs::path>& project, const std::vector<const ConfigEntry*>& selected) {
  Json keys = Json::array();
  for (const ConfigEntry* e : selected) {
    const ConfigKeySpec& spec = *e->spec;
    // reserved keys get a null read_by here, while the table writes "reserved: nothing reads it
    // yet" in that column.
    keys.push_back(Json{
        {"env", spec.env_var ? Json(std::string(*spec.env_var)) : Json(nullptr)},
        {"help", std::string(spec.description)},
        {"key", std::string(spec.key)},
        {"project_allowed", spec.project},
        {"read_by", spec.reserved() ? Json(nullptr) : Json(std::string(spec.consumer))},
        {"reserved", spec.reserved()},
        {"source", display_config_source(e->source)},
        {"value", config_value_json(e->value)},
    });
  }
  Json doc = {
      {"data_dir", Json{{"source", data_home_source(ctx)}, {"value", display_path(ctx.data_home)}}},
      {"keys", std::move(keys)},
      {"project_config", project ? config_path_json(*project) : Json(nullptr)},
      {"user_config", config_path_json(config.user_config_path)},
  };
  QH_TRY_ASSIGN(text, pretty(doc));
  write_verbatim(ctx.out, text);
  return ok_status();
}

void print_config_table(const CommandContext& ctx, const EffectiveConfig& config,
                        const std::optional<fs::path>& project, const std::vector<const ConfigEntry*>& selected) {
  std::ostream& out = ctx.out;
  out << "data dir  " << escape_control_chars(display_path(ctx.data_home)) << "  (" << data_home_source(ctx) << ")\n";
  out << "user      " << escape_control_chars(checked_file_text(config.user_config_path)) << "\n";
  out << "project   " << (project ? escape_control_chars(checked_file_text(*project)) : std::string("none")) << "\n";
  // With no entries selected, the three header lines are still printed, followed by a hint in
  // place of an empty table.
  if (selected.empty()) {
    out << "\nno settings; built-in defaults apply (`quillhart config show --effective` lists them)\n";
    return;
  }

  struct Row {
    std::string key, value, source, read_by;
  };
  std::vector<Row> rows;
  // The starting widths are the lengths of the header labels key (3), value (5), source (6) and
  // read by (7), so the header row always fits its columns.
  size_t widths[4] = {3, 5, 6, 7};
  for (const ConfigEntry* e : selected) {
    Row row{std::string(e->spec->key), format_config_value(e->value),
            escape_control_chars(display_config_source(e->source)),
            e->spec->reserved() ? std::string("reserved: nothing reads it yet") : std::string(e->spec->consumer)};
    // Each width grows to the widest cell in its column; a 20-character key widens column 0 to 20.
    widths[0] = std::max(widths[0], utf8_char_count(row.key));
    widths[1] = std::max(widths[1], utf8_char_count(row.value));
    widths[2] = std::max(widths[2], utf8_char_count(row.source));
    widths[3] = std::max(widths[3], utf8_char_count(row.read_by));
    rows.push_back(std::move(row));
  }
  out << "\n";
  print_config_table_row(out, widths, {"key", "value", "source", "read by"});
  for (const auto& r : rows) print_config_table_row(out, widths, {r.key, r.value, r.source, r.read_by});
}

}  // namespace

Status config_show_run(const ShowArgs& args, CommandContext& ctx) {
  // If the project config cannot be resolved, the command returns here, before anything is loaded.
  QH_TRY_ASSIGN(project, resolve_project_config(ctx.data_home, args.project_dir, ctx.cwd));
  ConfigLoad load = load_config(ctx.data_home, project, ctx.env);
  if (const auto* problems = std::get_if<std::vector<ConfigProblem>>(&load)) {
    // show prints nothing when loading found problems; the error carries the rendered problems and
    // points the user to validate.
    return AppError(render_config_problems(*problems) + "\n(run `quillhart config validate` for details)");
  }
  const EffectiveConfig& config = std::get<EffectiveConfig>(load);
  const std::vector<const ConfigEntry*> selected = shown_entries(config, args.effective);
  if (args.json) return print_config_json(ctx, config, project, selected);
  print_config_table(ctx, config, project, selected);
  return ok_status();
}

Status config_validate_run(const ValidateArgs& args, CommandContext& ctx) {
  std::vector<std::string> checked;
  std::vector<ConfigProblem> problems;

  // With a file given, only that file is checked, under project rules when --project is set; no
  // other file and no environment override is loaded. The checked entry is the path alone, without
  // found or missing.
  if (args.file) {
    std::string shown = display_path(*args.file);
    checked.push_back(shown);
    ConfigFileRead read = read_config_file(*args.file);
    if (std::holds_alternative<ConfigFileMissing>(read)) {
      // Here a missing file counts as a problem in its own right.
      problems.push_back(ConfigProblem{shown, "does not exist"});
    } else if (auto* problem = std::get_if<ConfigProblem>(&read)) {
      problems.push_back(std::move(*problem));
    } else {
      // Only the problems are kept from the parse result.
      problems = parse_config_text(*args.file, std::get<std::string>(read), args.project).problems;
    }
  } else {
    QH_TRY_ASSIGN(project, resolve_project_config(ctx.data_home, args.project_dir, ctx.cwd));
    checked.push_back(checked_file_text(user_config_path(ctx.data_home)));
    if (project) checked.push_back(checked_file_text(*project));
    checked.push_back("environment overrides");
    ConfigLoad load = load_config(ctx.data_home, project, ctx.env);
    // A successful load leaves problems empty.
    if (auto* found = std::get_if<std::vector<ConfigProblem>>(&load)) problems = std::move(*found);
  }

  // JSON goes to standard output even when there are problems. In text mode, the ok lines appear
  // only when there are no problems, and otherwise each problem goes to the error stream.
  if (args.json) {
    Json issues = Json::array();
    for (const auto& p : problems) issues.push_back(Json{{"location", p.location}, {"message", p.message}});
    Json doc = {{"checked", checked}, {"issues", std::move(issues)}, {"ok", problems.empty()}};
    QH_TRY_ASSIGN(text, pretty(doc));
    write_verbatim(ctx.out, text);
  } else if (problems.empty()) {
    for (const auto& c : checked) ctx.out << "ok  " << escape_control_chars(c) << "\n";
  } else {
    for (const auto& p : problems) ctx.err << render_config_problem(p) << "\n";
  }
  // Every output mode ends in an error status when problems exist; for example, two problems give
  // "2 config problems".
  if (!problems.empty()) return AppError(problems_count_text(problems.size()));
  return ok_status();
}

}  // namespace qh
