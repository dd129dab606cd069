// Where a static request leads: kept apart from the serving so that the mapping can be
// checked on its own against a real folder tree.
#pragma once

#include <optional>
#include <string>

namespace httpkit::detail {

// The canonical path of the file that the decoded URI path `path` names under `root`, or
// nullopt when the path holds "..", a backslash or a NUL, cannot be resolved, or does not
// lie strictly inside the canonical root (links are followed, so one leading out is
// refused). Whether it is a regular file is left to the opener.
std::optional<std::string> static_file_path(const std::string& root, const std::string& path);

}  // namespace httpkit::detail
