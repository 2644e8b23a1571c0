#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {

// The modes of what the agent keeps in its home: a person's clock-in and clock-out times are
// theirs alone, whatever the umask.
inline constexpr std::filesystem::perms kPrivateFolderMode = std::filesystem::perms::owner_all;
inline constexpr int kPrivateFileMode = 0600;

// Why createPrivateFolders() refused a folder that is there: it is someone else's, a symbolic
// link, or not a folder at all.
enum class PrivateFileRefusal {
  ownedByAnotherUser = 1,
  symbolicLink,
  notAFolder,
  notARegularFile,
};
const std::error_category& privateFileCategory();
std::error_code make_error_code(PrivateFileRefusal refusal);

// Opens `folder` as a folder of the agent's own, making what is missing. From the agent's home
// (appHomeDirectory()) down when `folder` lies in it, else `folder` alone, every folder is opened
// from its parent's descriptor without following a symbolic link and without blocking (a FIFO in
// its place is refused, not opened); it must be a folder owned by this process's user, and one
// that others may reach loses group and other access. A folder made here gets 0700 whatever the
// umask. Folders above that part are made 0700 when missing and otherwise used as they are.
// Returns the folder's descriptor; on failure none, with `refusal` set to a short English text
// ending in the path, such as "owned by another user (uid 65534): [/x/Library]", and `error` to
// its code. Safe from any thread.
UniqueFd openPrivateFolder(const std::filesystem::path& folder, std::string& refusal,
                           std::error_code& error);

// Opens `name` in the folder `folder` (a descriptor of openPrivateFolder()) for appending, making
// it 0600 when missing whatever the umask. A symbolic link is not followed and nothing blocks: it
// must be a regular file owned by this process's user, and loses group and other access. On
// failure returns none with `refusal` set as openPrivateFolder() does, `shownPath` being the path
// the text names.
UniqueFd openPrivateFileForAppend(int folder, const std::string& name,
                                  const std::filesystem::path& shownPath, std::string& refusal);

// openPrivateFileForAppend() for reading and writing anywhere in the file.
UniqueFd openPrivateFileForUpdate(int folder, const std::string& name,
                                  const std::filesystem::path& shownPath, std::string& refusal);

// openPrivateFolder() for those who need the folder to be there and usable, not its descriptor:
// sets `error` when it is not, and `refusal` as openPrivateFolder() does, for the caller to say
// (nothing is logged here). An empty `folder` asks for nothing and fails never. Safe from any
// thread.
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error,
                          std::string& refusal);

// Takes group and other access away from the agent's home (appHomeDirectory()), the folders
// below it and every file in them, at any depth. Symbolic links are not followed, a home that is
// one is left alone, and nothing owned by another user is changed or entered; those are refused
// when the log or the store opens them. Call at launch, before anything is written.
void tightenPrivateFiles(const std::filesystem::path& appHome);

}  // namespace KELVORAN_Timestamp

template <>
struct std::is_error_code_enum<KELVORAN_Timestamp::PrivateFileRefusal> : std::true_type {};
