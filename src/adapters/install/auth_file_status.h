#pragma once
// Whether an agent's auth.json holds credentials, without reading them.

#include <filesystem>

#include "adapters/install/sign_in_status.h"

namespace qh {

// Missing or unreadable: (unknown, "no auth.json (environment keys may still
// work)") when environment keys may stand in, else (false, "no auth.json").
// Not a JSON object: (unknown, "auth.json unreadable"). Otherwise its member
// names in byte order joined by ", ", signed in when there is at least one.
SignInStatus read_provider_auth_file_status(const std::filesystem::path& path, bool env_keys_may_stand_in);

}  // namespace qh
