#pragma once
// Which native session a daemon session holds: resolving a fresh binding to
// the one native session its agent created, refusing whenever that is
// ambiguous, keeping a second managed writer away from a conversation, and
// the `resolveBinding` and `binding` requests.
//
// Callers of the resolving operations hold the registry's creation lock.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/sessions/session_registry.h"

namespace qh {

// `recoveryError` is cut to this many characters.
inline constexpr size_t kRecoveryErrorMaxChars = 2048;

// The registered session with exactly this id, or "no daemon session {}".
Result<std::shared_ptr<DaemonSession>> daemon_lookup_session(SessionRegistry& registry, const std::string& id);

// Copies of the bindings of every registered session that has one.
std::vector<ProviderSessionBindingSnapshot> daemon_collect_bindings(SessionRegistry& registry);

// The native sessions a fresh binding may have created: of the binding's
// project, updated at or after its start (and not after its close), in
// neither part of its baseline, and not among `excluded`.
std::vector<SessionRef> fresh_binding_candidates(const ProviderSessionBindingSnapshot& binding,
                                                 const FreshOrigin& fresh, const std::vector<SessionRef>& listed,
                                                 const std::set<std::string>& excluded);

// Resolves a binding against the agent's native sessions now and the other
// sessions' bindings: an exact binding is refreshed (its native session must
// still exist in its project), a fresh one becomes exact when exactly one
// native session can be its own; an untracked one never resolves.
Result<ProviderSessionBindingSnapshot> binding_resolve_against(
    const ProviderSessionBindingSnapshot& binding, const std::vector<ProviderSessionBindingSnapshot>& others);

// Refuses an exact binding whose native conversation another registered
// session (other than `leave_out`) has, or may have, as a live writer.
Status binding_check_managed_writer(SessionRegistry& registry, const ProviderSessionBindingSnapshot& binding,
                                    const DaemonSession* leave_out);

// Stores a new binding into a session: never another token's, never one that
// names another native session than a stored exact one. A fresh binding
// whose baseline has grown past its limit is stored as untracked with
// kBaselineFullText; any other binding is brought within limits first. Clears
// the recovery error and saves the record (whose error is the result).
// Gives the binding as stored.
Result<ProviderSessionBindingSnapshot> session_store_binding(DaemonSession& session,
                                                             ProviderSessionBindingSnapshot binding);

// Sets the session's recovery error (cut to 2048 characters) and saves the
// record, unless it already says exactly that.
void session_set_recovery_error(DaemonSession& session, std::string_view text);

// Resolves the session's binding and stores the result; a resolution that
// fails is noted as the session's recovery error.
Result<ProviderSessionBindingSnapshot> session_resolve_binding(SessionRegistry& registry, DaemonSession& session);

// The `resolveBinding` request: under the creation lock.
Result<ProviderSessionBindingSnapshot> daemon_resolve_binding_handler(SessionRegistry& registry,
                                                                      const std::string& session_id);
// The `binding` request: the stored binding as it is.
Result<ProviderSessionBindingSnapshot> daemon_binding_handler(SessionRegistry& registry, const std::string& session_id);

}  // namespace qh
