/*
 * Reads hermes.toml into a HermesConfig and checks its SSH lane. load_hermes_config reads the
 * file, requires UTF-8 and parses the TOML, then hands the root table to map_config. map_config
 * uses LaneFields to accept each lane either as a table of named fields or as an array of fields
 * by position. Every error gets a "could not read" or "corrupt" context. validate_ssh_lane vets
 * the host and command. load_hermes_lane_config combines the two steps and turns every failure
 * into a debug log and an empty result.
 */
#include "adapters/hermes/hermes_config.h"

#include <fmt/format.h>


#include <toml++/toml.h>

#include "adapters/shared/store_files.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// These names appear in type errors; any node type not listed is called "value".
const char* toml_type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

// Produces, for example, "invalid type: integer, expected a string for key `ssh.host`".
AppError type_error(const toml::node& n, std::string_view expected, std::string_view key) {
  return AppError(fmt::format("invalid type: {}, expected {} for key `{}`", toml_type_name(n), expected, key));
}

// A required or optional string field of a lane, from a table or by position
// from an array.
class LaneFields {
 public:
  LaneFields(const toml::node& node, std::string_view lane) : node_(node), lane_(lane) {}

  // An array may be shorter than `field_count`, in which case its trailing fields are absent, but
  // it may not be longer. Any other node, such as a plain string, is refused as "expected a
  // table".
  Status check_shape(size_t field_count) const {
    if (node_.is_table()) return ok_status();
    if (const toml::array* arr = node_.as_array()) {
      if (arr->size() > field_count) {
        return AppError(fmt::format("invalid length {}, expected at most {} elements for key `{}`", arr->size(),
                                    field_count, lane_));
      }
      return ok_status();
    }
    return type_error(node_, "a table", lane_);
  }

  // Gives an empty optional when the field is absent, meaning a table without the key or a
  // position past the array's end. A non-string value is an error named as lane.key, even when it
  // was found by position.
  Result<std::optional<std::string>> get(size_t position, const char* key) const {
    const toml::node* field = nullptr;
    if (const toml::table* t = node_.as_table()) {
      field = t->get(key);
    } else if (const toml::array* arr = node_.as_array()) {
      if (position < arr->size()) field = arr->get(position);
    }
    if (!field) return std::optional<std::string>();
    if (const auto* s = field->as_string()) return std::optional<std::string>(s->get());
    return type_error(*field, "a string", fmt::format("{}.{}", lane_, key));
  }

  // Like get, but an absent field becomes a "missing field" error.
  Result<std::string> require(size_t position, const char* key) const {
    QH_TRY_ASSIGN(v, get(position, key));
    if (!v) return AppError(fmt::format("missing field `{}` in `{}`", key, lane_));
    return std::move(*v);
  }

 private:
  // Holds a reference, so the node it was built from must outlive this object.
  const toml::node& node_;
  std::string lane_;
};

Result<HermesConfig> map_config(const toml::table& root) {
  HermesConfig cfg;
  // The positional order is host, remote_cwd, remote_command. If remote_command is absent, the
  // SshLane default "hermes" stays, so ssh = ["me@box"] gives host "me@box", no cwd and command
  // "hermes".
  if (const toml::node* ssh = root.get("ssh")) {
    LaneFields f(*ssh, "ssh");
    QH_TRY_STATUS(f.check_shape(3));
    SshLane lane;
    QH_TRY_ASSIGN(host, f.require(0, "host"));
    QH_TRY_ASSIGN(remote_cwd, f.get(1, "remote_cwd"));
    QH_TRY_ASSIGN(remote_command, f.get(2, "remote_command"));
    lane.host = std::move(host);
    lane.remote_cwd = std::move(remote_cwd);
    if (remote_command) lane.remote_command = std::move(*remote_command);
    cfg.ssh = std::move(lane);
  }
  // Both gateway fields are required, in the order base_url, token_env.
  if (const toml::node* gateway = root.get("gateway")) {
    LaneFields f(*gateway, "gateway");
    QH_TRY_STATUS(f.check_shape(2));
    QH_TRY_ASSIGN(base_url, f.require(0, "base_url"));
    QH_TRY_ASSIGN(token_env, f.require(1, "token_env"));
    cfg.gateway = GatewayLane{std::move(base_url), std::move(token_env)};
  }
  return cfg;
}

// The characters a host may use: ASCII letters and digits plus @ . - _ : [ ].
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

Result<std::optional<HermesConfig>> load_hermes_config(const fs::path& path) {
  const std::string read_failed = fmt::format("could not read {}", display_path(path));
  auto read = read_own_file(path);
  if (!read.ok()) return std::move(read).error().context(read_failed);
  // When read_own_file reports no content, the file counts as absent and the result is nothing,
  // not an error.
  if (!read.value()) return std::optional<HermesConfig>();
  const std::string& text = *read.value();
  if (!is_valid_utf8(text)) return AppError("stream did not contain valid UTF-8").context(read_failed);

  const std::string corrupt = fmt::format("corrupt Hermes config at {}", display_path(path));
  toml::table root;
  try {
    // The path is passed as the source name so TOML parse errors can refer to the file; their
    // description becomes the cause under the "corrupt" context.
    root = toml::parse(text, path.native());
  } catch (const toml::parse_error& e) {
    return AppError(std::string(e.description())).context(corrupt);
  }
  auto mapped = map_config(root);
  if (!mapped.ok()) return std::move(mapped).error().context(corrupt);
  return std::optional<HermesConfig>(std::move(mapped).value());
}

Status validate_ssh_lane(const SshLane& lane) {
  // Checks run on the trimmed host, so surrounding white space passes here.
  const std::string_view host = trim(lane.host);
  if (host.empty()) return AppError("SSH host must not be empty");
  // A leading '-' would be taken by ssh as an option.
  if (host.front() == '-') return AppError("SSH host must not start with '-' (looks like an option)");
  for (char c : host) {
    if (!is_host_char(c)) {
      return AppError("SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets");
    }
  }
  if (trim(lane.remote_command).empty()) return AppError("remote command must not be empty");
  // The view has an explicit length of 3 so the NUL byte is part of the set; a plain literal would
  // end at it.
  if (lane.remote_command.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return AppError("remote command must be a single line");
  }
  if (lane.remote_cwd && lane.remote_cwd->find('\0') != std::string::npos) {
    return AppError("remote cwd must not contain NUL");
  }
  return ok_status();
}

// Every failure is logged at debug level only, so callers see just an empty result.
std::optional<SshLane> load_hermes_lane_config(const fs::path& dir) {
  auto cfg = load_hermes_config(dir / "hermes.toml");
  if (!cfg.ok()) {
    log_record(LogLevel::Debug, fmt::format("no Hermes SSH lane: {}", cfg.error().to_string()));
    return std::nullopt;
  }
  if (!cfg.value() || !cfg.value()->ssh) return std::nullopt;
  if (auto valid = validate_ssh_lane(*cfg.value()->ssh); !valid.ok()) {
    log_record(LogLevel::Debug, fmt::format("no Hermes SSH lane in {}: {}", display_path(dir / "hermes.toml"),
                                            valid.error().to_string()));
    return std::nullopt;
  }
  return *cfg.value()->ssh;
}

}  // namespace qh
