#pragma once

#include <filesystem>
#include <system_error>

namespace KELVORAN_Timestamp {

// The modes of what the agent keeps in its home: a person's clock-in and clock-out times are
// theirs alone, whatever the umask.
inline constexpr std::filesystem::perms kPrivateFolderMode = std::filesystem::perms::owner_all;
inline constexpr int kPrivateFileMode = 0600;

// Makes `folder` and every missing folder above it with mode 0700, whatever the umask; folders
// that exist already are left as they are. Sets `error` when `folder` is not a folder afterwards.
// Safe from any thread.
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error);

// Takes group and other access away from the agent's home (appHomeDirectory()), the folders
// below it and every file in them, at any depth; symbolic links are not followed. Folders and
// files that cannot be changed are passed over. Call at launch, before anything is written.
void tightenPrivateFiles(const std::filesystem::path& appHome);

}  // namespace KELVORAN_Timestamp
