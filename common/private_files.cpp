#include "common/private_files.h"

#include <sys/stat.h>

#include <cerrno>

namespace KELVORAN_Timestamp {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kGroupAndOthers = fs::perms::group_all | fs::perms::others_all;

void removeGroupAndOthers(const fs::path& path, const fs::file_status& status) {
  if ((status.permissions() & kGroupAndOthers) == fs::perms::none) {
    return;
  }
  std::error_code ignored;
  fs::permissions(path, kGroupAndOthers, fs::perm_options::remove | fs::perm_options::nofollow,
                  ignored);
}

}  // namespace

void createPrivateFolders(const fs::path& folder, std::error_code& error) {
  error.clear();
  if (folder.empty()) {
    return;
  }
  std::error_code statusError;
  const fs::file_status status = fs::status(folder, statusError);
  if (fs::is_directory(status)) {
    return;
  }
  if (fs::exists(status)) {
    error = std::make_error_code(std::errc::not_a_directory);
    return;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    createPrivateFolders(folder.parent_path(), error);
    if (error) {
      return;
    }
  }
  if (::mkdir(folder.c_str(), static_cast<mode_t>(kPrivateFolderMode)) != 0) {
    // Another thread or process may have made it meanwhile.
    const int failure = errno;
    if (!(failure == EEXIST && fs::is_directory(folder, statusError))) {
      error = std::error_code(failure, std::generic_category());
    }
    return;
  }
  // mkdir() applies the umask, which might take the owner's own bits away.
  fs::permissions(folder, kPrivateFolderMode, fs::perm_options::replace, statusError);
}

void tightenPrivateFiles(const fs::path& appHome) {
  std::error_code error;
  const fs::file_status home = fs::symlink_status(appHome, error);
  if (error || !fs::is_directory(home)) {
    return;
  }
  removeGroupAndOthers(appHome, home);
  for (fs::recursive_directory_iterator
           entry(appHome, fs::directory_options::skip_permission_denied, error),
       end;
       !error && entry != end; entry.increment(error)) {
    const fs::file_status status = entry->symlink_status(error);
    if (error) {
      error.clear();
      continue;
    }
    if (fs::is_directory(status) || fs::is_regular_file(status)) {
      removeGroupAndOthers(entry->path(), status);
    }
  }
}

}  // namespace KELVORAN_Timestamp
