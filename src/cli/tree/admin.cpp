// admin: remote MCP access in the authentication store. Tenant ids, scope
// lists, key kinds and lifetimes are passed on as typed; the admin command
// checks them.

#include "cli/tree/admin.h"

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

namespace {

// Returned optional; the create, grant and revoke subcommands call make_required on their copy,
// while every list subcommand and audit keep it optional.
ArgSpec tenant_option() { return ArgSpec::option("tenant", text_value()); }

// The 90d default means create and rotate always have an expires value, which is why their
// decoders take it as required; the text is passed on as typed.
ArgSpec expires_option() { return ArgSpec::option("expires", text_value()).with_default("90d"); }

// `repo` and `provider` carry the same three subcommands; only the about
// texts of the two groups differ.
CommandSpec build_grant_command(std::string name, std::string about) {
  // The grant and revoke subcommands each need --tenant and a positional target, while list only
  // filters by an optional tenant. grant_command_from_arg_matches decodes the subcommands of
  // either group.
  return command_family(std::move(name), std::move(about))
      .subcommand(CommandSpec("grant").arg(tenant_option().make_required()).arg(required_text("target")))
      .subcommand(CommandSpec("revoke").arg(tenant_option().make_required()).arg(required_text("target")))
      .subcommand(CommandSpec("list").arg(tenant_option()));
}

}  // namespace

// --scopes is required and repeatable under the long name `scope`, so each --scope given adds one
// value. kind and label carry defaults, which lets key_command_from_arg_matches take them as
// required.
CommandSpec build_admin_key_command(CommandSpec key) {
  return key
      .subcommand(CommandSpec("create")
                      .arg(tenant_option().make_required())
                      .arg(ArgSpec::option("scopes", text_value())
                               .with_long("scope")
                               .make_required()
                               .make_repeatable()
                               .with_help("Comma-separated: jobs:read, jobs:create, ... or read, execute, ..."))
                      .arg(ArgSpec::option("kind", text_value())
                               .with_default("tenant")
                               .with_help("operator (local tenant only), tenant, or machine"))
                      .arg(ArgSpec::option("label", text_value()).with_default(""))
                      .arg(expires_option().with_help("Lifetime such as 90d or 12h, or `never`")))
      .subcommand(CommandSpec("list").arg(tenant_option()))
      .subcommand(CommandSpec("revoke").with_about("Stops the key on its next request").arg(required_text("id")))
      .subcommand(
          CommandSpec("rotate")
              .with_about(
                  "Issues a new secret with the same tenant, kind and scopes, and revokes the old key in the same step")
              .arg(required_text("id"))
              .arg(expires_option()));
}

CommandSpec build_admin_command() {
  // The key group is not made by command_family, so it is made to require a subcommand here before
  // it is moved into the admin tree.
  CommandSpec key = build_admin_key_command(CommandSpec("key"));
  key.require_subcommand().with_about("Create, list, revoke or rotate API keys for `quillhart mcp serve`");

  // --json is declared once, as a global of admin, so it may be written after any nested
  // subcommand, as in `admin key list --json`, and is still read from the admin-level matches.
  return command_family(
             "admin", "Manage remote MCP access: tenants, API keys, repository and provider grants, and the audit log")
      .arg(json_flag().make_global().with_help("Print JSON instead of text"))
      .subcommand(command_family("tenant", "Create, list or disable tenants (workspaces)")
                      .subcommand(CommandSpec("create")
                                      .arg(required_text("id").with_help("2-32 characters of a-z, 0-9 and '-'"))
                                      .arg(ArgSpec::option("name", text_value())))
                      .subcommand(CommandSpec("list"))
                      .subcommand(CommandSpec("disable")
                                      .with_about("Every key of the tenant stops working on its next request")
                                      .arg(required_text("id"))))
      .subcommand(std::move(key))
      .subcommand(build_grant_command("repo", "Grant or revoke a tenant's access to an enrolled repository"))
      .subcommand(build_grant_command("provider", "Grant or revoke a tenant's use of a provider (claude, codex, ...)"))
      .subcommand(subcommand_of("audit", "Show recent audit entries, newest first", tenant_option(),
                                ArgSpec::option("limit", u64_value()).with_default("50")));
}

// take_subcommand yields the chosen subcommand's name with its own matches; its failure returns
// through QH_TRY_ASSIGN. A name not declared under tenant in build_admin_command ends in
// invalid_subcommand_error.
Result<TenantCommand> tenant_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "create") {
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    // --name has no default, so it is removed as an optional value rather than taken as required.
    return TenantCommand{TenantCommand::Create{std::move(id), args.remove_one<std::string>("name")}};
  }
  if (name == "list") return TenantCommand{TenantCommand::List{}};
  if (name == "disable") return take_record<TenantCommand, TenantCommand::Disable, std::string>(args, "id");
  return invalid_subcommand_error(name);
}

// The create fields are taken in the order tenant, scopes, kind, label, expires. The first
// required value found missing returns its error, and the partly filled record is dropped.
Result<KeyCommand> key_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "create") {
    KeyCommand::Create out;
    QH_TRY_ASSIGN(tenant, take_required<std::string>(args, "tenant"));
    out.tenant = std::move(tenant);
    // Each --scope occurrence becomes one element here; commas within a value are not split by
    // this decoder.
    out.scopes = args.remove_many<std::string>("scopes");
    QH_TRY_STATUS(take_required_into<std::string>(args, "kind", out.kind));
    QH_TRY_STATUS(take_required_into<std::string>(args, "label", out.label));
    QH_TRY_ASSIGN(expires, take_required<std::string>(args, "expires"));
    out.expires = std::move(expires);
    return KeyCommand{std::move(out)};
  }
  if (name == "list") return KeyCommand{KeyCommand::List{args.remove_one<std::string>("tenant")}};
  if (name == "revoke") return take_record<KeyCommand, KeyCommand::Revoke, std::string>(args, "id");
  if (name == "rotate") {
    // id is positional and required, and expires falls back to 90d, so both are taken as required
    // and given to Rotate in that order.
    return take_record<KeyCommand, KeyCommand::Rotate, std::string, std::string>(args, "id", "expires");
  }
  return invalid_subcommand_error(name);
}

// The caller decides whether the result belongs to `repo` or `provider`; this decoder only sees
// the subcommand beneath either group.
Result<GrantCommand> grant_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  using S = std::string;
  if (name == "grant") return take_record<GrantCommand, GrantCommand::Grant, S, S>(args, "tenant", "target");
  if (name == "revoke") return take_record<GrantCommand, GrantCommand::Revoke, S, S>(args, "tenant", "target");
  if (name == "list") return GrantCommand{GrantCommand::List{args.remove_one<std::string>("tenant")}};
  return invalid_subcommand_error(name);
}

namespace {

// repo and provider share one grant decoder, but their results are wrapped in different records so
// that a handler can tell the two groups apart.
Result<AdminCommand> admin_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "tenant") return lift<AdminCommand>(tenant_command_from_arg_matches(args));
  if (name == "key") return lift<AdminCommand>(key_command_from_arg_matches(args));
  if (name == "repo") {
    QH_TRY_ASSIGN(grant, grant_command_from_arg_matches(args));
    return AdminCommand{AdminCommand::Repo{std::move(grant)}};
  }
  if (name == "provider") {
    QH_TRY_ASSIGN(grant, grant_command_from_arg_matches(args));
    return AdminCommand{AdminCommand::Provider{std::move(grant)}};
  }
  if (name == "audit") {
    AdminCommand::Audit out;
    out.tenant = args.remove_one<std::string>("tenant");
    // --limit is parsed by u64_value and defaults to 50, so it is always present when the required
    // take runs.
    QH_TRY_STATUS(take_required_into<uint64_t>(args, "limit", out.limit));
    return AdminCommand{std::move(out)};
  }
  return invalid_subcommand_error(name);
}

}  // namespace

// The whole chain of subcommands is decoded before the global --json, which
// the parser makes visible at this level wherever it was written.
Result<AdminArgs> admin_args_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(command, admin_command_from_arg_matches(m));
  AdminArgs out;
  out.command = std::move(command);
  out.json = m.get_flag("json");
  return out;
}

}  // namespace qh
