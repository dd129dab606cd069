// Whether the guard may start a program: it runs with the guard's rights (often root), so
// nobody else may have been able to place or change the file.
#pragma once

#include <string>

namespace guard {

// False, with the reason, when `path` or a directory above it is owned by someone other
// than root or the guard's user, or is open to writing by group or others (a sticky
// directory such as /tmp excepted), or when a link on the way lies outside that rule.
// A file that is missing or cannot be reached is not refused here: starting it fails.
bool program_trusted(const std::string& path, std::string& why);

}  // namespace guard
