/*
 * Builds the service's on-disk pieces as text and reads its settings back. The launchd property
 * list and the systemd unit are rendered from a validated ServiceSpec plus the data home, with
 * each embedded string escaped for its format: XML entities for the plist, systemd quoting and "%"
 * escaping for the unit. Both point QUILLHART_HOME at the data home. read_service_env goes the
 * other way: it refuses a settings file other users can read, then parses KEY=VALUE lines.
 */
#include "service/service_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "core/files.h"
#include "core/text.h"
#include "service/command_runner.h"
#include "update/release_site.h"

namespace qh {

namespace {

// service.env holds a few settings; a file far larger is a mistake.
constexpr size_t kServiceEnvMaxBytes = 1024 * 1024;

// The host of the release site, its labels in reverse order.
std::string reversed_site_domain() {
  // Drops any scheme, then peels labels from the right: for a host "a.b.c" the loop appends "c",
  // "b" and "a", joined by dots into "c.b.a".
  std::string_view host = kBuiltInReleaseSite;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  std::string out;
  while (!host.empty()) {
    const size_t dot = host.rfind('.');
    const std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (!out.empty()) out += '.';
    out += label;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(0, dot);
  }
  return out;
}

// The EnvironmentFile= line is written without quoting, so its path may hold only printable ASCII
// other than space, '"', '$', '%' and '\\'.
bool env_file_char_allowed(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && c != '"' && c != '$' && c != '%' && c != '\\';
}

// A shell-style variable name: a letter or underscore first, then letters, digits or underscores;
// "_A1" passes, "1A" and "A-B" fail.
bool env_name_valid(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

const std::string& service_label() {
  static const NeverDestroyed<std::string> label(reversed_site_domain() + ".mcp-serve");
  return *label;
}

const std::string& service_documentation_url() {
  static const NeverDestroyed<std::string> url(std::string(kBuiltInReleaseSite) + "/docs");
  return *url;
}

std::filesystem::path service_env_path(const std::filesystem::path& data_home) { return data_home / "service.env"; }

std::filesystem::path service_log_path(const std::filesystem::path& data_home) {
  return data_home / "logs" / "mcp-serve.log";
}

std::string_view service_env_template() {
  return "# Settings for the Quillhart background service: KEY=VALUE lines.\n"
         "# Keep this file private (chmod 600). API keys belong in `quillhart admin key`, not here.\n";
}

std::vector<std::string> mcp_serve_args(const SocketAddress& bind) {
  return {"mcp", "serve", "--bind", bind.to_string()};
}

// '&' is replaced first; done later, it would turn the '&' of each entity added here into "&amp;".
std::string xml_escape(std::string_view text) {
  std::string out = replace_all(text, "&", "&amp;");
  out = replace_all(out, "<", "&lt;");
  out = replace_all(out, ">", "&gt;");
  out = replace_all(out, "\"", "&quot;");
  return replace_all(out, "'", "&apos;");
}

std::string render_launchd_plist(const ServiceSpec& spec, const std::filesystem::path& data_home) {
  // launchd starts `service run --what mcp-serve` rather than `mcp serve`, unlike the systemd
  // unit; each argument becomes one <string>.
  std::vector<std::string> args = {utf8_lossy(spec.exe.native()), "service", "run", "--what", "mcp-serve", "--bind",
                                   spec.bind.to_string()};
  std::string arg_lines;
  for (const auto& arg : args) arg_lines += fmt::format("    <string>{}</string>\n", xml_escape(arg));
  const std::string home = xml_escape(utf8_lossy(data_home.native()));
  const std::string log = xml_escape(utf8_lossy(service_log_path(data_home).native()));
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<!-- Written by `quillhart service install`; `quillhart service uninstall` removes it. -->\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  out += fmt::format("  <key>Label</key>\n  <string>{}</string>\n", service_label());
  out += "  <key>ProgramArguments</key>\n  <array>\n" + arg_lines + "  </array>\n";
  out += "  <key>EnvironmentVariables</key>\n  <dict>\n";
  out += fmt::format("    <key>QUILLHART_HOME</key>\n    <string>{}</string>\n", home);
  out += fmt::format("    <key>PATH</key>\n    <string>{}</string>\n", xml_escape(spec.path_env));
  out += "  </dict>\n";
  // RunAtLoad follows at_login, so without it launchd does not start the job when loading it.
  out += fmt::format("  <key>RunAtLoad</key>\n  <{}/>\n", spec.at_login ? "true" : "false");
  // SuccessfulExit false has launchd restart the job only after an unsuccessful exit, like
  // Restart=on-failure in the unit.
  out += "  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n    <false/>\n  </dict>\n";
  out += "  <key>ThrottleInterval</key>\n  <integer>10</integer>\n";
  out += "  <key>ProcessType</key>\n  <string>Background</string>\n";
  out += "  <key>Umask</key>\n  <integer>63</integer>\n";
  out += fmt::format("  <key>StandardOutPath</key>\n  <string>{}</string>\n", log);
  out += fmt::format("  <key>StandardErrorPath</key>\n  <string>{}</string>\n", log);
  out += "</dict>\n</plist>\n";
  return out;
}

Status plutil_lint(CommandRunner& runner, const std::filesystem::path& plist) {
  QH_TRY_ASSIGN(output, runner.run({"plutil", "-lint", plist.native()}));
  if (output.exit_code() == 0) return ok_status();
  return AppError(fmt::format("plutil rejected {}: {}", display_path(plist),
                              escape_control_chars_by_line(trim(output.out_text()))));
}

Result<std::string> systemd_exec_arg(std::string_view element, ExecWord word) {
  if (has_control_code(element)) {
    return AppError(fmt::format("cannot put {} in a systemd unit", debug_quoted(element)));
  }
  // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are not
  // doubled again.
  std::string out = replace_all(element, "\\", "\\\\");
  out = replace_all(out, "\"", "\\\"");
  out = replace_all(out, "%", "%%");
  // systemd never expands a variable in the program word, so "$$" there
  // would name a file that does not exist.
  if (word == ExecWord::Argument) out = replace_all(out, "$", "$$");
  // The check sees backslashes added above too: `a b` gives `"a b"`, `x"y` gives `"x\"y"`, while
  // `50%` stays unquoted as `50%%`.
  if (out.find_first_of(" \"'\\") != std::string::npos) return "\"" + out + "\"";
  return out;
}

Result<std::string> systemd_env_assignment(std::string_view name, std::string_view value) {
  if (has_control_code(value)) {
    return AppError(fmt::format("cannot put the {} value in a systemd unit", name));
  }
  // Unlike an ExecStart= word, "$" is left as is and the whole NAME=value is always quoted, so
  // spaces need no check.
  std::string out = replace_all(value, "\\", "\\\\");
  out = replace_all(out, "\"", "\\\"");
  out = replace_all(out, "%", "%%");
  return fmt::format("\"{}={}\"", name, out);
}

Result<std::string> render_systemd_unit(const ServiceSpec& spec, const std::filesystem::path& data_home,
                                        const std::optional<std::string>& account) {
  // Each character of the path is checked before any unit text is built, since this line gets no
  // escaping.
  const std::string env_file = utf8_lossy(service_env_path(data_home).native());
  for (char c : env_file) {
    if (!env_file_char_allowed(c)) {
      return AppError(
          fmt::format("the env file path {} has characters systemd cannot take in EnvironmentFile=", env_file));
    }
  }
  std::vector<std::string> words = {utf8_lossy(spec.exe.native())};
  for (auto& arg : mcp_serve_args(spec.bind)) words.push_back(std::move(arg));
  std::string command;
  for (size_t i = 0; i < words.size(); ++i) {
    // Only the first word, the executable, keeps its "$"; in every later word "$" is doubled.
    QH_TRY_ASSIGN(word, systemd_exec_arg(words[i], i == 0 ? ExecWord::Program : ExecWord::Argument));
    if (i > 0) command += ' ';
    command += word;
  }
  QH_TRY_ASSIGN(home_env, systemd_env_assignment("QUILLHART_HOME", utf8_lossy(data_home.native())));
  QH_TRY_ASSIGN(path_env, systemd_env_assignment("PATH", spec.path_env));

  // An account name selects the system unit: install instructions, a User= line, network-online
  // ordering and multi-user.target instead of default.target.
  const bool system = account.has_value();
  std::string out = "# Written by `quillhart service install`; `quillhart service uninstall` removes it.\n";
  if (system) {
    out += "# Review, then as an administrator:\n";
    out += "#   sudo install -m 0644 quillhart-mcp.service /etc/systemd/system/quillhart-mcp.service\n";
    out += "#   sudo systemctl daemon-reload && sudo systemctl enable --now quillhart-mcp.service\n";
  }
  out += "[Unit]\n";
  out += "Description=Quillhart MCP server (loopback)\n";
  out += "Documentation=" + service_documentation_url() + "\n";
  if (system) out += "After=network-online.target\nWants=network-online.target\n";
  out += "StartLimitIntervalSec=300\nStartLimitBurst=5\n\n";
  out += "[Service]\nType=simple\n";
  if (system) out += "User=" + *account + "\n";
  out += "ExecStart=" + command + "\n";
  // The leading "-" lets systemd start the service when service.env does not exist yet.
  out += "EnvironmentFile=-" + env_file + "\n";
  out += "Environment=" + home_env + "\n";
  out += "Environment=" + path_env + "\n";
  out += "Restart=on-failure\nRestartSec=5\nNoNewPrivileges=yes\nPrivateTmp=yes\nUMask=0077\n\n";
  out += "[Install]\n";
  out += system ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> read_service_env(const std::filesystem::path& path) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // stat follows a final symbolic link, so the type and permission checks apply to the file the
  // read below opens.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Pairs();
    return AppError::from_errno(errno, fmt::format("cannot read {}", display_path(path)));
  }
  if (!S_ISREG(st.st_mode)) return AppError(fmt::format("{} must be a regular file", display_path(path)));
  // Any group or other bit fails, even execute alone: 0600 and 0400 pass, 0640 fails.
  if ((st.st_mode & 077) != 0) {
    return AppError(fmt::format("{} is readable by other users; run: chmod 600 {}", display_path(path),
                                display_path(path)));
  }
  auto bytes = read_file_limited(path, kServiceEnvMaxBytes, FinalLink::Follow);
  if (!bytes.ok()) {
    const int os = bytes.error().os_error();
    return os != 0 ? AppError::from_errno(os) : std::move(bytes).error();
  }
  if (!is_valid_utf8(*bytes)) return AppError("stream did not contain valid UTF-8");
  Pairs pairs;
  size_t number = 0;
  size_t start = 0;
  const std::string_view text = *bytes;
  // Using <= also parses a last line without a newline; a trailing newline adds one empty line,
  // which is skipped. number counts blank and comment lines too, so errors name the line an editor
  // shows.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return AppError(fmt::format("service.env line {} is not KEY=VALUE", number));
    const std::string_view name = trim(line.substr(0, eq));
    if (!env_name_valid(name)) return AppError(fmt::format("service.env line {} has an invalid name", number));
    std::string_view value = trim(line.substr(eq + 1));
    // One pair of surrounding quotes is removed with nothing inside unescaped; a lone quote at one
    // end stays in the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    pairs.emplace_back(std::string(name), std::string(value));
  }
  return pairs;
}

}  // namespace qh
