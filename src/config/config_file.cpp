// Reading one configuration file and checking every key in it.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "config/config_loader.h"
#include "config/config_values.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace qh {

namespace {

using config_detail::ValueCheck;

// Offset of the first byte that does not start or continue a valid UTF-8
// sequence, or nothing when the whole text is valid.
std::optional<size_t> first_invalid_utf8(std::string_view s) {
  // Decodes one character at a time and steps by its reported size, so a multi-byte character is
  // skipped whole and the offset returned is that of the first character the decoder marks
  // invalid, counted from 0.
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    if (!c.valid) return i;
    i += c.size;
  }
  return std::nullopt;
}

// Locates the problem at the path alone, with no line or column, for failures that concern the
// whole file rather than one key.
ConfigProblem whole_file_problem(const std::filesystem::path& path, std::string message) {
  return ConfigProblem{display_path(path), std::move(message)};
}

// The parser counts columns in characters; problems count bytes from the
// start of the line.
uint64_t byte_column(std::string_view text, uint64_t line, uint64_t char_column) {
  // Past the last line every position counts one byte.
  std::optional<size_t> start;
  // Counts the pieces from text_lines to find the byte offset where the 1-based target line
  // starts; a line number past the last piece leaves start empty.
  uint64_t l = 1;
  for (std::string_view piece : text_lines(text)) {
    if (l++ == line) {
      start = static_cast<size_t>(piece.data() - text.data());
      break;
    }
  }
  if (!start) return char_column;
  size_t pos = *start;
  uint64_t bytes = 0;
  // Adds each earlier character's byte length; e.g. on the line "é = 1", character column 3 (the
  // '=') passes é (2 bytes) and the blank (1 byte), so the result is 3 + 1 = 4.
  for (uint64_t c = 1; c < char_column; ++c) {
    if (pos >= text.size() || text[pos] == '\n') {
      // E.g. column 10 on a three-character ASCII line: columns 1 to 3 add 3 bytes, then column 4
      // meets the newline and adds 10 - 4 = 6, giving 9 + 1 = 10.
      bytes += char_column - c;  // past the end of the line: one byte per position
      break;
    }
    const size_t len = utf8_char_at(text, pos).size;
    pos += len;
    bytes += len;
  }
  return bytes + 1;
}

// Supplies the type word in "must be an integer, not a ..." messages. The three date and time
// kinds share one word. A table here can only be inline, because validate_config_key rejects
// header tables before any type message is built.
const char* item_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "inline table";
    default: return "value";
  }
}

// A [table] header or an [[array of tables]] header, as opposed to a value
// written after "=".
bool is_table_item(const toml::node& node) {
  // A table counts only when it is not written inline. An array counts only when it is a non-empty
  // array of tables with at least one non-inline element, so `x = [{a = 1}]` is still a value.
  if (const auto* t = node.as_table()) return !t->is_inline();
  if (const auto* a = node.as_array()) {
    if (a->empty() || !a->is_array_of_tables()) return false;
    for (const auto& el : *a) {
      if (!el.as_table()->is_inline()) return true;
    }
  }
  return false;
}

// True when some registered key continues full_key past a dot, so "providers" and
// "providers.paths" name sections. Requiring the dot keeps "provider" from matching
// "providers.priority".
bool names_section(std::string_view full_key) {
  for (const auto& spec : CONFIG_KEYS) {
    if (spec.key.size() > full_key.size() && spec.key.starts_with(full_key) && spec.key[full_key.size()] == '.') {
      return true;
    }
  }
  return false;
}

// Checks one document against the key registry and collects every problem instead of stopping at
// the first. The path is held by reference and the text as a view, so both must outlive the
// checker.
class FileChecker {
 public:
  FileChecker(const std::filesystem::path& path, std::string_view text, bool project)
      : path_(path), text_(text), project_(project) {}

  ParsedConfigFile run() {
    toml::table root;
    try {
      // A syntax error yields exactly one problem and no values. It is placed at the parser's
      // start position when one is given, else at the path alone.
      root = toml::parse(text_, std::string_view(path_.native()));
    } catch (const toml::parse_error& e) {
      std::string message(trim(e.description()));
      const auto& begin = e.source().begin;
      std::string location = begin ? locate(begin.line, begin.column) : display_path(path_);
      out_.problems.push_back(ConfigProblem{std::move(location), std::move(message)});
      return std::move(out_);
    }
    walk(root, "");
    // Values are dropped as soon as any key failed, so a file contributes either all of its values
    // or none.
    if (!out_.problems.empty()) out_.values.clear();
    return std::move(out_);
  }

 private:
  // Produces "path:line:column", converting the parser's character column into a byte column
  // first.
  std::string locate(uint64_t line, uint64_t char_column) const {
    return fmt::format("{}:{}:{}", display_path(path_), line, byte_column(text_, line, char_column));
  }

  void problem_at(const toml::key& key, std::string message) {
    const auto& begin = key.source().begin;
    out_.problems.push_back(ConfigProblem{locate(begin.line, begin.column), std::move(message)});
  }

  // Keys in the order they appear in the document.
  static std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    // The table's own iteration order need not follow the file. Sorting by each key's source line,
    // then column, reports problems top to bottom; the stable sort keeps ties in table order.
    for (const auto& [key, node] : table) items.emplace_back(&key, &node);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return items;
  }

  void walk(const toml::table& table, const std::string& prefix) {
    for (const auto& [key, node] : in_document_order(table)) {
      // Builds the dotted name; e.g. key "claude" under the prefix "providers.paths" gives
      // "providers.paths.claude".
      std::string full = prefix.empty() ? std::string(key->str()) : prefix + "." + std::string(key->str());
      // A section name must hold a table, which is walked with the longer prefix. Any other value
      // there, e.g. `providers = 1`, is one problem, and nothing below it is checked.
      if (names_section(full)) {
        if (const auto* sub = node->as_table()) {
          walk(*sub, full);
        } else {
          problem_at(*key, fmt::format("`{}` is a section; write [{}] and put its keys below it", full, full));
        }
        continue;
      }
      validate_config_key(full, *key, *node);
    }
  }

  void validate_config_key(const std::string& full, const toml::key& key, const toml::node& node) {
    const ConfigKeySpec* spec = config_key_find(full);
    if (spec == nullptr) {
      // "paths.data_dir" is not in the registry, yet it gets its own message before the generic
      // unknown-key handling.
      if (full == "paths.data_dir") {
        problem_at(key,
                   "`paths.data_dir` cannot be set in config.toml because the file lives inside it; set "
                   "QUILLHART_HOME instead");
        return;
      }
      // Suggestions come from the first dotted component. For "log.colour" the section is "log"
      // and the message lists "format, level". A first component that starts no registered key,
      // e.g. "colors.x", lists the known sections instead.
      std::string section = full.substr(0, full.find('.'));
      std::vector<std::string_view> names;
      for (const auto& s : CONFIG_KEYS) {
        if (s.key.size() > section.size() && s.key.starts_with(section) && s.key[section.size()] == '.') {
          names.push_back(s.key.substr(section.size() + 1));
        }
      }
      if (!names.empty()) {
        problem_at(key, fmt::format("unknown key `{}`; [{}] accepts: {}", full, section, fmt::join(names, ", ")));
      } else {
        problem_at(key, fmt::format("unknown section `{}`; known sections: {}", section,
                                    fmt::join(config_sections(), ", ")));
      }
      return;
    }
    // Keys without the project flag are refused in a project file even when their value is valid;
    // e.g. jobs.timeout_seconds may be set there but retention.keep may not.
    if (project_ && !spec->project) {
      problem_at(key, fmt::format("`{}` can only be set in the user config ($QUILLHART_HOME/config.toml)", full));
      return;
    }
    // Checked before the type so that a header written under a leaf key gets its own message
    // rather than a type mismatch.
    if (is_table_item(node)) {
      problem_at(key, fmt::format("`{}` must be a value, not a table", full));
      return;
    }
    ValueCheck check = check_value(*spec, node);
    if (!check.value) {
      problem_at(key, std::move(check.problem));
      return;
    }
    // The key's line travels with the value; load_file copies it into the value's file source.
    out_.values.push_back(ConfigFileValue{spec, std::move(*check.value), key.source().begin.line});
  }

  // Matches the node's TOML type to the key's kind, then hands the typed value to config_detail
  // for bounds, allowed names or content. A type mismatch returns no value and a message naming
  // the expected type.
  static ValueCheck check_value(const ConfigKeySpec& spec, const toml::node& node) {
    switch (spec.kind) {
      case ConfigKeyKind::Integer:
        if (const auto* v = node.as_integer()) return config_detail::check_integer_bounds(spec, v->get());
        return {std::nullopt, fmt::format("`{}` must be an integer, not a {}", spec.key, item_type_name(node))};
      case ConfigKeyKind::Bool:
      case ConfigKeyKind::AlwaysFalseBool:
        if (const auto* v = node.as_boolean()) return config_detail::check_bool(spec, v->get());
        return {std::nullopt, fmt::format("`{}` must be true or false", spec.key)};
      case ConfigKeyKind::Enumeration:
      case ConfigKeyKind::Path:
      case ConfigKeyKind::Address:
        if (const auto* v = node.as_string()) return config_detail::parse_config_string_value(spec, v->get());
        return {std::nullopt, fmt::format("`{}` must be a string", spec.key)};
      // The value must be an array whose elements are all strings. A non-array, or any non-string
      // element as in ["claude", 1], gets the message with the example. An empty array is passed
      // on to validate_provider_list.
      case ConfigKeyKind::ProviderList: {
        const auto* arr = node.as_array();
        std::vector<std::string> names;
        bool all_strings = arr != nullptr;
        if (arr) {
          for (const auto& el : *arr) {
            const auto* s = el.as_string();
            if (!s) {
              all_strings = false;
              break;
            }
            names.push_back(s->get());
          }
        }
        if (!all_strings) {
          return {std::nullopt, fmt::format("`{}` must be a list of names, e.g. [\"claude\"]", spec.key)};
        }
        return config_detail::validate_provider_list(spec, std::move(names));
      }
    }
    // Reached only for a kind value that none of the cases above handles.
    return {std::nullopt, fmt::format("`{}` must be a string", spec.key)};
  }

  const std::filesystem::path& path_;
  std::string_view text_;
  bool project_;
  ParsedConfigFile out_;
};

// The TOML reader recurses once per level of nesting, and a 64 KiB file of
// dotted keys nests some 32,000 levels: more than an ordinary stack holds.
// Parsing runs on a thread whose stack is sized for the largest file
// accepted (only the pages touched are ever backed by memory).
constexpr size_t kParseStackBytes = size_t{256} << 20;

// Carries the inputs into the parse thread and the result back out. It lives in the caller's frame
// and is read only after pthread_join, so the thread's write to result has finished by then.
struct ParseJob {
  const std::filesystem::path* path;
  std::string_view text;
  bool project;
  ParsedConfigFile result;
};

void* parse_job_main(void* arg) {
  auto* job = static_cast<ParseJob*>(arg);
  try {
    // Any other exception raised while checking becomes one whole-file problem. If it escaped the
    // thread function instead, the process would terminate.
    job->result = FileChecker(*job->path, job->text, job->project).run();
  } catch (const std::exception& e) {
    job->result = ParsedConfigFile{{}, {ConfigProblem{display_path(*job->path), e.what()}}};
  }
  return nullptr;
}

}  // namespace

ConfigFileRead read_config_file(const std::filesystem::path& path) {
  // Non-blocking so that a named pipe at the path cannot stall the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Only ENOENT means the file is absent. Any other open failure, e.g. permission denied, is
  // reported as a problem.
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return ConfigFileMissing{};
    return whole_file_problem(path, fmt::format("cannot read: {}", errno_text(err)));
  }

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return whole_file_problem(path, fmt::format("cannot read: {}", errno_text(errno)));
  // Directories, pipes and devices are refused after opening, so a FIFO opened without blocking is
  // never read from.
  if (!S_ISREG(st.st_mode)) return whole_file_problem(path, "is not a regular file");
  // The stat size is checked before reading, and the read length is checked again afterwards.
  if (static_cast<uint64_t>(st.st_size) > kConfigFileMaxBytes) {
    return whole_file_problem(path, fmt::format("is larger than {} bytes", kConfigFileMaxBytes));
  }

  // One byte more than allowed, to notice a file that grew since the check.
  auto read = read_up_to(fd.get(), kConfigFileMaxBytes + 1);
  if (!read.ok()) {
    return whole_file_problem(path, fmt::format("is not UTF-8 text: {}", errno_text(read.error().os_error())));
  }
  std::string text = std::move(read).value();
  // E.g. a file that was 65536 bytes at stat time but has grown comes back with 65537 bytes and is
  // refused here.
  if (text.size() > kConfigFileMaxBytes) {
    return whole_file_problem(path, fmt::format("is larger than {} bytes", kConfigFileMaxBytes));
  }
  // Offsets count from 0, so a bad very first byte is reported as "at byte 0".
  if (auto bad = first_invalid_utf8(text)) {
    return whole_file_problem(path, fmt::format("is not UTF-8 text: invalid UTF-8 sequence at byte {}", *bad));
  }
  return text;
}

// Runs FileChecker on a thread with a large stack and blocks until it ends, so callers see an
// ordinary synchronous call. If the attribute or the thread cannot be set up, the file is reported
// as one whole-file problem rather than parsed on the current stack.
ParsedConfigFile parse_config_text(const std::filesystem::path& path, std::string_view text, bool project) {
  ParseJob job{&path, text, project, {}};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kParseStackBytes) == 0 &&
              pthread_create(&thread, &attr, parse_job_main, &job) == 0;
    // The attribute is destroyed whether or not the thread was created; a running thread does not
    // depend on it.
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    return ParsedConfigFile{{}, {ConfigProblem{display_path(path), "cannot read: no memory to parse the file"}}};
  }
  // The join must come before job.result is read; job and the text it views belong to this frame.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace qh
