// Which plug-in files may be loaded, and loading them.
#pragma once

#include <string>

namespace csvd {

// The plug-in directory fixed by the first CSVD_GlobalInit: its real path with a trailing
// '/', empty while the loader is stopped (kept by the loader's process-wide part).
std::string plugin_dir();

// Loads `file` (RTLD_NOW | RTLD_LOCAL) when it lies inside `dir` (a real path with a
// trailing '/') and passes filetrust::dlopen_trusted: every directory from the root, the
// folder and the file owned by root or the running user and closed to writing by others,
// no link on the way. Null otherwise, after one console line when the file is there but
// not trusted.
void* load_trusted(const std::string& dir, const std::string& file);

}  // namespace csvd
