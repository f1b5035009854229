// Where the running program lives. Every program keeps its settings and data
// beside its executable, so a copied build directory runs from anywhere.
#pragma once

#include <string>

namespace korvel {

// Directory of the running executable, with a trailing '/'. Falls back to
// the current directory ("./") when /proc/self/exe cannot be read.
std::string ProgramDir();

// Joins a directory and a name with exactly one '/' between them.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace korvel
