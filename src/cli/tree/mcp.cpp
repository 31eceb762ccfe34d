// mcp: the MCP server over standard input/output (no subcommand) or HTTP
// (`serve`), its webhook and its receipts. The options of `mcp` itself
// stand before any subcommand name. Scope names, event kinds and the bind
// address are passed on as typed; the server reads and checks them.

#include "cli/tree/mcp.h"

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

// allow_lan and behind_tls_proxy are independent flags in the parser; the help's rule that plain
// HTTP beyond localhost needs both is the server's to check. The proxy and origin options are
// repeatable and are passed on as text.
CommandSpec build_serve_args(CommandSpec serve) {
  return serve
      .arg(ArgSpec::option("bind", text_value())
               .with_default("127.0.0.1:8090")
               .with_help("Bind address, e.g. 127.0.0.1:8090. Loopback-only unless --allow-lan"))
      .arg(ArgSpec::flag("allow_lan").with_help("Bind beyond localhost. Plain HTTP: also needs --behind-tls-proxy"))
      .arg(ArgSpec::flag("behind_tls_proxy")
               .with_help("Confirm that TLS terminates at a trusted reverse proxy in front of this server (Caddy, "
                          "nginx, a tunnel you control)"))
      .arg(ArgSpec::option("trusted_proxies", text_value())
               .with_long("trusted-proxy")
               .make_repeatable()
               .with_help("Trust X-Forwarded-For only from this proxy address or CIDR (repeatable)"))
      .arg(ArgSpec::option("cors_origins", text_value())
               .with_long("cors-origin")
               .make_repeatable()
               .with_help("Allow browser requests from this exact origin (repeatable). Default: no origins"))
      .arg(ArgSpec::option("max_body_bytes", u64_value())
               .with_default("1048576")
               .with_help("Largest accepted request body, in bytes"))
      .arg(ArgSpec::option("workers", u64_value())
               .with_default("16")
               .with_help("Requests served at once; more connections wait in a short queue, then get 503"))
      .arg(ArgSpec::option("requests_per_minute", u32_value())
               .with_default("120")
               .with_help("Requests per minute per credential. Per client address: twice this; per tenant: five "
                          "times; state-changing tool calls: a quarter"))
      .arg(ArgSpec::option("auth_failures_per_minute", u32_value())
               .with_default("10")
               .with_help("Failed authentications per minute per client address before 429"))
      .arg(ArgSpec::flag("expose_desktop")
               .with_help("Also serve the desktop tools (chats, approvals, automations, dot) to owner-tenant "
                          "credentials. Off by default"));
}

// serve is built and given its about text first, then moved into the mcp spec as its first
// subcommand.
CommandSpec build_mcp_command() {
  CommandSpec serve = build_serve_args(CommandSpec("serve"));
  serve.with_about(
      "Serve remote MCP over HTTP for hosted agents and other machines. Auth: `Authorization: Bearer <API key>` from "
      "`quillhart admin key create` (or the deprecated $QUILLHART_MCP_TOKEN). Fails closed");

  // mcp's own options (scopes, socket, client and the hidden broker and chat) sit on the parent,
  // so they are given before any subcommand name and are read from the outer matches.
  return CommandSpec("mcp")
      .with_about("Serve Quillhart as an MCP server on stdio (Claude Code, Codex, Grok Build, Hermes), or manage its "
                  "webhook and receipts")
      .arg(ArgSpec::option("scopes", text_value())
               .with_long("scope")
               .make_repeatable()
               .with_help("Scopes to grant this client: read, write, approve, admin, execute (repeatable or "
                          "comma-separated). Default: read,write"))
      .arg(ArgSpec::option("socket", path_value())
               .with_help("Control socket path (default `~/.quillhart/control.sock`)"))
      .arg(ArgSpec::option("client", text_value())
               .with_default("stdio")
               .with_help("Label written into receipts, e.g. claude-code, codex, hermes"))
      .arg(ArgSpec::option("broker", text_value())
               .make_hidden()
               .with_help("Broker mode for one headless Claude Code run (set by the desktop)"))
      .arg(ArgSpec::option("chat", text_value())
               .make_hidden()
               .with_help("Chat id for that run, so the approval lands in the owning transcript"))
      .subcommand(std::move(serve))
      .subcommand(CommandSpec("notify")
                      .with_about("Configure the outbound webhook (Hermes `deliver_only` route)")
                      .arg(ArgSpec::option("url", text_value())
                               .with_help("Webhook URL, e.g. https://hermes.example.net:8644/webhooks/quillhart"))
                      .arg(ArgSpec::option("secret_env", text_value())
                               .with_help("Name of the environment variable holding the HMAC secret"))
                      .arg(ArgSpec::option("events", text_value())
                               .with_long("event")
                               .make_repeatable()
                               .with_help("Event kinds to send (run_finished, permission_needed, limit_hit); omit "
                                          "for all"))
                      .arg(ArgSpec::flag("test").with_help("Send a test event with the saved configuration")))
      .subcommand(CommandSpec("receipts")
                      .with_about("Print the chained connector receipts and verify the chain")
                      .arg(ArgSpec::option("limit", u64_value()).with_default("20"))
                      .arg(ArgSpec::option("project", text_value()).with_help("Only receipts for this project path")));
}

namespace {

Result<ServeArgs> serve_args_from_arg_matches(ArgMatches& m) {
  ServeArgs out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "bind", out.bind));
  out.allow_lan = m.get_flag("allow_lan");
  out.behind_tls_proxy = m.get_flag("behind_tls_proxy");
  // Repeatable lists decode to empty when no value is given; with no origins, the help says no
  // browser origin is allowed.
  out.trusted_proxies = m.remove_many<std::string>("trusted_proxies");
  out.cors_origins = m.remove_many<std::string>("cors_origins");
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "max_body_bytes", out.max_body_bytes));
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "workers", out.workers));
  QH_TRY_STATUS(take_required_into<uint32_t>(m, "requests_per_minute", out.requests_per_minute));
  QH_TRY_STATUS(take_required_into<uint32_t>(m, "auth_failures_per_minute", out.auth_failures_per_minute));
  out.expose_desktop = m.get_flag("expose_desktop");
  return out;
}

// Takes the name separately because the caller has already split the pair that remove_subcommand
// returned; serve, notify and receipts are the only names decoded.
Result<McpCommand> mcp_command_from_arg_matches(std::string_view name, ArgMatches& m) {
  if (name == "serve") return lift<McpCommand>(serve_args_from_arg_matches(m));
  // Every notify field is optional, so a `notify` with nothing set decodes to a record with every
  // field empty and test false.
  if (name == "notify") {
    McpCommand::Notify out;
    out.url = m.remove_one<std::string>("url");
    out.secret_env = m.remove_one<std::string>("secret_env");
    out.events = m.remove_many<std::string>("events");
    out.test = m.get_flag("test");
    return McpCommand{std::move(out)};
  }
  if (name == "receipts") {
    // limit is taken first, so a failure returns before the record is built; its default "20"
    // leaves a value for a bare `mcp receipts`.
    QH_TRY_ASSIGN(limit, take_required<uint64_t>(m, "limit"));
    McpCommand::Receipts out;
    out.limit = limit;
    out.project = m.remove_one<std::string>("project");
    return McpCommand{std::move(out)};
  }
  return invalid_subcommand_error(name);
}

}  // namespace

// The subcommand is optional: without one the server runs on standard
// input/output. A subcommand name the decoder does not know is refused
// rather than read as "none", which would start the stdio server for a
// command line that asked for something else.
Result<McpArgs> mcp_args_from_arg_matches(ArgMatches& m) {
  // The subcommand is decoded before mcp's own options, and a failure in either returns at once
  // with out discarded.
  McpArgs out;
  if (auto sub = m.remove_subcommand()) {
    QH_TRY_ASSIGN(command, mcp_command_from_arg_matches(sub->first, sub->second));
    out.command = std::move(command);
  }
  // Unlike maint's provider_order, this option sets no delimiter; the values go on to the server
  // as typed, and the server reads and checks them.
  out.scopes = m.remove_many<std::string>("scopes");
  out.socket = m.remove_one<std::filesystem::path>("socket");
  // client defaults to "stdio", so it is always present; it is the label written into receipts.
  QH_TRY_STATUS(take_required_into<std::string>(m, "client", out.client));
  // broker and chat are hidden options that the help ties to one headless Claude Code run; both
  // stay empty otherwise.
  out.broker = m.remove_one<std::string>("broker");
  out.chat = m.remove_one<std::string>("chat");
  return out;
}

}  // namespace qh
