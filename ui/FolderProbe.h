// FolderProbe.h — whether pictures can be written into a folder.
//
// The window asks before a run rather than learning it from the run's first
// picture, so that the user can choose another folder up front (a mounted
// card, a CD or a folder without write permission). The probe leaves nothing
// behind in the folder.
#pragma once

#include <filesystem>

// True when `folder` (empty: the current directory) exists and a new file
// can be created in it. Creates an unnamed file where the file system allows
// it, otherwise a hidden one that is removed at once.
bool CanWriteInto(const std::filesystem::path& folder);
