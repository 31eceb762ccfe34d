#pragma once
// What the program was built for, and the system's program that opens an
// installed desktop application by name.

#include <string_view>

namespace qh::platform {

// The operating system, lower case ("linux", "macos").
std::string_view build_os_name();
// The processor architecture as `uname -m` names it ("x86_64", "aarch64").
std::string_view build_arch_name();
// The build target that names this program's release archives
// ("x86_64-unknown-linux-gnu", "aarch64-apple-darwin").
std::string_view build_target_name();

// The launcher that starts an installed application by its name with
// `-a NAME --args ...`, looked up on PATH.
std::string_view desktop_launcher_program();

}  // namespace qh::platform
