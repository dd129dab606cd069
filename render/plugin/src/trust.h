// Which plug-in files may be loaded, and loading them.
#pragma once

#include <string>

namespace csvd {

// The plug-in directory fixed by the first CSVD_GlobalInit: its real path with a trailing
// '/', empty while the loader is stopped.
std::string plugin_dir();
void set_plugin_dir(std::string dir);

// Loads `file` (RTLD_NOW | RTLD_LOCAL) when its real path lies inside `dir` (a real path
// with a trailing '/'), and the directory, the file's folder and the file itself are owned
// by root or the running user and not writable by group or others. Null otherwise, after
// one console line when the file is there but not trusted.
void* load_trusted(const std::string& dir, const std::string& file);

}  // namespace csvd
