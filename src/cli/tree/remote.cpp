// remote: managed sessions on another machine, one request over SSH each.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

// Shared builders keep the ids `host` and `session` identical across every subcommand that uses
// them, so the decoder and read_host_session_request can look them up by those exact strings.
ArgSpec host() { return required_text("host"); }
ArgSpec session() { return required_text("session"); }
// Optional wherever it is used through this helper; `status` and `resolve` need the id, so they
// declare it with required_text instead.
ArgSpec request_id_option() { return ArgSpec::option("request_id", text_value()); }

// host, session and an optional request id: send, stop and resume.
CommandSpec session_request(std::string name, std::string about) {
  return subcommand_of(std::move(name), std::move(about), host(), session(), request_id_option());
}

// Holds the three values `send`, `stop` and `resume` all take, so those subcommands share one
// reader before each is put into its own record type.
struct HostSessionRequest {
  std::string host;
  std::string session;
  std::optional<std::string> request_id;
};

// Host and session are taken as required and read first; the request id may be absent and then
// stays empty.
Result<HostSessionRequest> read_host_session_request(ArgMatches& m) {
  QH_TRY_ASSIGN(host, take_required<std::string>(m, "host"));
  QH_TRY_ASSIGN(session, take_required<std::string>(m, "session"));
  return HostSessionRequest{std::move(host), std::move(session), m.remove_one<std::string>("request_id")};
}

}  // namespace

// `add` defaults `binary` to `quillhart`, and `read` defaults its byte cursor `from` to 0.
// `resize` is built directly with CommandSpec, so it has no about text, and `helper` is hidden
// from help yet still decoded. Every id declared here must match the string the decoder passes for
// it.
CommandSpec build_remote_command() {
  return command_family("remote", "Control managed sessions on another machine over authenticated SSH")
      .subcommand(subcommand_of("hosts", "List saved SSH project connections"))
      .subcommand(subcommand_of("add", "Save a project connection. SSH host keys must already be trusted",
                                required_text("label"), required_text("ssh_host"), required_path("workspace"),
                                ArgSpec::option("binary", text_value()).with_default("quillhart")))
      .subcommand(subcommand_of("remove", "Remove a saved connection; running remote sessions stay alive", host()))
      .subcommand(subcommand_of("sessions", "List live and retained managed sessions for one remote project", host()))
      .subcommand(subcommand_of("new", "Start a fresh provider session, or a shell when agent is omitted", host(),
                                ArgSpec::positional("agent", agent_kind_value_parser()), request_id_option()))
      .subcommand(subcommand_of("read", "Read retained output from a byte cursor. Returns base64 chunks and nextSeq",
                                host(), session(), ArgSpec::option("from", u64_value()).with_default("0")))
      .subcommand(session_request("send", "Send stdin bytes once. Preserve the request ID if the connection fails"))
      .subcommand(CommandSpec("resize")
                      .arg(host())
                      .arg(session())
                      .arg(ArgSpec::positional("cols", u16_value()).make_required())
                      .arg(ArgSpec::positional("rows", u16_value()).make_required())
                      .arg(request_id_option()))
      .subcommand(session_request("stop", "Explicitly terminate one remote session"))
      .subcommand(session_request("resume", "Resume an ended session's recorded native identity"))
      .subcommand(subcommand_of("status", "Recover the recorded outcome after a disconnected mutation", host(),
                                required_text("request_id")))
      .subcommand(subcommand_of("pending", "List unresolved local request receipts, shared with the desktop"))
      .subcommand(subcommand_of("resolve", "Resolve a receipt after checking the remote session; sends nothing", host(),
                                required_text("request_id"), ArgSpec::flag("i_checked_remote").make_required()))
      .subcommand(CommandSpec("helper").make_hidden());
}

// Dispatches on the subcommand name. Subcommands that carry no arguments become empty records, and
// the others read their ids in the same order their records list them.
Result<RemoteCommand> remote_command_from_arg_matches(ArgMatches& m) {
  using R = RemoteCommand;
  using S = std::string;
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "hosts") return R{R::Hosts{}};
  if (name == "add") {
    // The type list follows the id order: label, ssh_host, workspace as a filesystem path, and
    // binary, which always has a value because of its default.
    return take_record<R, R::Add, S, S, std::filesystem::path, S>(args, "label", "ssh_host", "workspace", "binary");
  }
  if (name == "remove") return take_record<R, R::Remove, S>(args, "host");
  if (name == "sessions") return take_record<R, R::Sessions, S>(args, "host");
  // Only the host is required; a missing agent stays empty, which the help text describes as
  // starting a shell.
  if (name == "new") {
    QH_TRY_ASSIGN(host, take_required<std::string>(args, "host"));
    R::New out{std::move(host), args.remove_one<AgentKind>("agent"), args.remove_one<std::string>("request_id")};
    return R{std::move(out)};
  }
  if (name == "read") return take_record<R, R::Read, S, S, uint64_t>(args, "host", "session", "from");
  // One shared reader serves all three; the name is tested again only to choose the record type,
  // so anything that reaches the last return is `resume`.
  if (name == "send" || name == "stop" || name == "resume") {
    QH_TRY_ASSIGN(req, read_host_session_request(args));
    if (name == "send") return R{R::Send{std::move(req.host), std::move(req.session), std::move(req.request_id)}};
    if (name == "stop") return R{R::Stop{std::move(req.host), std::move(req.session), std::move(req.request_id)}};
    return R{R::Resume{std::move(req.host), std::move(req.session), std::move(req.request_id)}};
  }
  // Columns and rows are parsed with u16_value and read as uint16_t, so the parser and this read
  // must keep the same width; the request id stays optional.
  if (name == "resize") {
    QH_TRY_ASSIGN(host, take_required<std::string>(args, "host"));
    QH_TRY_ASSIGN(session, take_required<std::string>(args, "session"));
    QH_TRY_ASSIGN(cols, take_required<uint16_t>(args, "cols"));
    QH_TRY_ASSIGN(rows, take_required<uint16_t>(args, "rows"));
    return R{R::Resize{std::move(host), std::move(session), cols, rows, args.remove_one<std::string>("request_id")}};
  }
  if (name == "status") return take_record<R, R::Status, S, S>(args, "host", "request_id");
  if (name == "resolve") {
    QH_TRY_ASSIGN(host, take_required<std::string>(args, "host"));
    QH_TRY_ASSIGN(request_id, take_required<std::string>(args, "request_id"));
    // `i_checked_remote` is declared required, so a `resolve` that parsed without it never reaches
    // this point.
    return R{R::Resolve{std::move(host), std::move(request_id), args.get_flag("i_checked_remote")}};
  }
  // Neither `pending` nor the hidden `helper` declares any arguments, so both become empty
  // records.
  if (name == "pending") return R{R::Pending{}};
  if (name == "helper") return R{R::Helper{}};
  return invalid_subcommand_error(name);
}

}  // namespace qh
