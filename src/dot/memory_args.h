#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qh {

// `quillhart memory <show|open|search>`.
struct MemoryCommand {
  struct Show {
    std::optional<std::filesystem::path> project;  // none: the current project
  };
  struct Open {
    std::optional<std::filesystem::path> project;
    bool user = false;  // the user memory file instead of the project's
  };
  struct Search {
    std::vector<std::string> query;  // the words as typed, in order
  };

  std::variant<Show, Open, Search> value;
};

}  // namespace qh
