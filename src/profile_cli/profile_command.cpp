/*
 * Carries out the `quillhart profile` subcommands against the profile file of the current
 * directory, ctx.cwd. profile_command_run hands the decoded variant to one handler. Ls, add and rm
 * each load the whole list; add and rm change it in memory and save it back whole. Run finds the
 * named profile, checks that its environment variables are set in this shell, locates the agent
 * install and gives a launch plan to the supervisor. Names, models and arguments printed to out,
 * err or a `profile ls` line pass through escape_control_chars first.
 */
#include "profile_cli/profile_command.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "core/overload.h"
#include "core/text.h"
#include "supervisor/run_loop.h"

namespace qh {

namespace {

// The separator is added only once out is non-empty, so a first part that escapes to nothing gets
// no separator after it: {"", "b"} with ", " gives "b". An empty vector gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += escape_control_chars(p);
  }
  return out;
}

// The name must be non-empty after trimming and equal to its trimmed form, so " x" fails the
// second check. Any profile with the same name is dropped before the new one is appended, so add
// both creates and overwrites. The stored cwd is the directory add ran in.
Status run_add(const ProfileCommand::Add& c, CommandContext& ctx) {
  const std::string_view trimmed = trim(c.name);
  if (trimmed.empty()) return AppError("profile name cannot be empty");
  if (trimmed != c.name) return AppError("profile name cannot have leading/trailing whitespace");
  QH_TRY_ASSIGN(profiles, load_launch_profiles(ctx.cwd));
  std::erase_if(profiles, [&](const LaunchProfile& p) { return p.name == c.name; });
  profiles.push_back(LaunchProfile{c.name, c.agent, c.model, c.args, c.env, ctx.cwd});
  // A lone profile needs no sort; with two or more, the list is sorted by name before saving.
  if (profiles.size() >= 2) sort_launch_profiles(profiles);
  QH_TRY_STATUS(save_launch_profiles(ctx.cwd, profiles));
  ctx.out << "Saved profile " << escape_control_chars(c.name) << "\n";
  return ok_status();
}

// A name that is not found is reported on out, still returns success and leaves the file
// unwritten.
Status run_rm(const ProfileCommand::Rm& c, CommandContext& ctx) {
  QH_TRY_ASSIGN(profiles, load_launch_profiles(ctx.cwd));
  const size_t removed = std::erase_if(profiles, [&](const LaunchProfile& p) { return p.name == c.name; });
  if (removed == 0) {
    ctx.out << "No such profile: " << escape_control_chars(c.name) << "\n";
    return ok_status();
  }
  QH_TRY_STATUS(save_launch_profiles(ctx.cwd, profiles));
  ctx.out << "Removed profile " << escape_control_chars(c.name) << "\n";
  return ok_status();
}

// The checks run in order: the profile exists, its variables are set, the agent is installed, the
// terminal is interactive. The launch notice is printed before the terminal check. The supervised
// run uses the profile's saved cwd, not the current directory.
Status run_run(const ProfileCommand::Run& c, CommandContext& ctx) {
  QH_TRY_ASSIGN(profiles, load_launch_profiles(ctx.cwd));
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const LaunchProfile& p) { return p.name == c.name; });
  if (it == profiles.end()) return AppError(fmt::format("no such profile: {} (run `quillhart profile ls`)", c.name));
  const LaunchProfile& profile = *it;
  std::vector<std::string> missing;
  // A variable counts as set whenever getenv finds it, even with an empty value. All missing names
  // are collected, so one error lists them all.
  for (const auto& name : profile.env_vars) {
    if (std::getenv(name.c_str()) == nullptr) missing.push_back(name);
  }
  if (!missing.empty()) {
    return AppError(fmt::format("profile {} needs environment variable(s) not set in this shell: {}", c.name,
                                joined(missing, ", ")));
  }
  auto install = locate_agent_install(ctx.data_home, profile.agent);
  if (!install) return AppError(fmt::format("{} is not installed", agent_kind_name(profile.agent)));
  LaunchPlan plan{launch_profile_argv(profile, install->binary_path), profile.cwd, profile.agent, std::move(*install)};
  // The notice is flushed so it appears before the supervised run starts.
  ctx.err << fmt::format("quillhart: launching profile {} ({})\n", escape_control_chars(c.name),
                         agent_kind_name(profile.agent))
          << std::flush;
  QH_TRY_STATUS(require_interactive_terminal());
  return run_supervised(plan, ctx.data_home, profile.cwd, InSessionSwitch::Refused);
}

}  // namespace

// Name, agent and model are left-aligned in 16, 9 and 24 columns, with "-" for an unset model.
// Longer values are not cut; they push the rest of the line to the right.
std::string profile_list_line(const LaunchProfile& p) {
  return fmt::format("{:<16} {:<9} {:<24} args=[{}] env=[{}]\n", escape_control_chars(p.name), agent_kind_name(p.agent),
                     p.model ? escape_control_chars(*p.model) : std::string("-"), joined(p.args, " "),
                     joined(p.env_vars, ", "));
}

// Ls prints one line per profile, in the order the file holds them.
Status profile_command_run(const ProfileCommand& command, CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const ProfileCommand::Ls&) -> Status {
                          QH_TRY_ASSIGN(profiles, load_launch_profiles(ctx.cwd));
                          for (const LaunchProfile& p : profiles) ctx.out << profile_list_line(p);
                          return ok_status();
                        },
                        [&](const ProfileCommand::Add& c) { return run_add(c, ctx); },
                        [&](const ProfileCommand::Rm& c) { return run_rm(c, ctx); },
                        [&](const ProfileCommand::Run& c) { return run_run(c, ctx); },
                    },
                    command.value);
}

}  // namespace qh
