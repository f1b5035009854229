// Whole-file reading and crash-safe replacement, shared by every writer of
// settings, lists and data files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvel {

// The whole file into out; false (out empty) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes every byte to fd, retrying after signals and short writes.
bool WriteAllFd(int fd, std::string_view data);

// Replaces path with data so that a crash at any moment leaves either the
// old or the new complete file: the bytes go to a fresh temporary file
// beside it, are synced, renamed over the target, and the directory is
// synced. mode: permissions of the new file (the umask applies).
bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode = 0666);

// Syncs the directory that holds path, so a rename into it survives a crash.
void SyncDirectoryOf(const std::string& path);

// Opens a new file beside target under a name no other writer uses; the fd
// (or -1) and its name in temp_path.
int CreateTempBeside(const std::string& target, std::string& temp_path, mode_t mode = 0666);

}  // namespace korvel
