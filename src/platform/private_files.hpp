// The client's own files (log, preferences, window state) and directories are
// readable by their owner only: the log holds the addresses the user opened.
#pragma once

#include <cstdio>
#include <filesystem>

namespace velmora::platform {

// Creates `dir` with its missing parents. `dir` and the `own_levels` - 1
// directories above it are the client's own and are made owner-only (0700),
// before anything is written into them. False when `dir` does not exist after.
bool create_private_directories(const std::filesystem::path& dir, int own_levels = 1);

// Makes a regular file owner-only (0600); links and other kinds are left alone.
void make_owner_only(const std::filesystem::path& file);

// At start, for files of earlier versions: `dir` with its `own_levels` - 1
// parents becomes owner-only, and so does every regular file directly inside.
// A missing directory is left missing.
void tighten_private_directory(const std::filesystem::path& dir, int own_levels = 1);

// std::fopen for a path in the system's own encoding (UTF-16 names on
// Windows). Mode "wbx" creates a new file and fails when the name exists.
std::FILE* open_file(const std::filesystem::path& file, const char* mode);

}  // namespace velmora::platform
