#include "common/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/app_home.h"

namespace KELVORAN_Timestamp {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kGroupAndOthers = 077;
// O_NONBLOCK: a FIFO put where a folder or file belongs must never hold the agent in open().
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int kUpdateFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

class PrivateFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "private files"; }
  std::string message(int value) const override {
    switch (static_cast<PrivateFileRefusal>(value)) {
      case PrivateFileRefusal::ownedByAnotherUser:
        return "owned by another user";
      case PrivateFileRefusal::symbolicLink:
        return "a symbolic link";
      case PrivateFileRefusal::notAFolder:
        return "not a folder";
      case PrivateFileRefusal::notARegularFile:
        return "not a regular file";
    }
    return "refused";
  }
};

std::string bracketed(const fs::path& path) {
  return "[" + path.string() + "]";
}

// Sets the refusal of `path` and returns no descriptor.
UniqueFd refuse(PrivateFileRefusal why, const std::string& details, const fs::path& path,
                std::string& refusal, std::error_code* error = nullptr) {
  refusal = make_error_code(why).message() + details + ": " + bracketed(path);
  if (error != nullptr) {
    *error = why;
  }
  return {};
}

UniqueFd failWithErrno(int failure, const char* what, const fs::path& path, std::string& refusal,
                       std::error_code* error = nullptr) {
  refusal = std::string(what) + " (" + std::strerror(failure) + "): " + bracketed(path);
  if (error != nullptr) {
    *error = std::error_code(failure, std::generic_category());
  }
  return {};
}

// The owner and type checks of something just opened, and the tightening of its mode; `fd` is
// returned when it passes.
UniqueFd checkOwnAndTighten(UniqueFd fd, bool isFolder, bool made, const fs::path& path,
                            std::string& refusal, std::error_code* error) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return failWithErrno(errno, "cannot be examined", path, refusal, error);
  }
  if (isFolder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    return refuse(isFolder ? PrivateFileRefusal::notAFolder : PrivateFileRefusal::notARegularFile,
                  "", path, refusal, error);
  }
  if (status.st_uid != ::geteuid()) {
    return refuse(PrivateFileRefusal::ownedByAnotherUser,
                  " (uid " + std::to_string(status.st_uid) + ")", path, refusal, error);
  }
  const mode_t mode = status.st_mode & 07777;
  // One made here is given exactly its mode, which the umask may have cut down; one that was
  // there keeps what its owner allowed themselves.
  const mode_t wanted = made ? (isFolder ? 0700 : kPrivateFileMode) : (mode & ~kGroupAndOthers);
  if (mode != wanted) {
    ::fchmod(fd.get(), wanted);
  }
  return fd;
}

// Why `name` in `parent` could not be opened as asked, from what is there.
UniqueFd explainOpenFailure(int failure, int parent, const std::string& name, bool isFolder,
                            const fs::path& path, std::string& refusal, std::error_code* error) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) {
      return refuse(PrivateFileRefusal::symbolicLink, "", path, refusal, error);
    }
    if (isFolder && !S_ISDIR(status.st_mode)) {
      return refuse(PrivateFileRefusal::notAFolder, "", path, refusal, error);
    }
    if (!isFolder && !S_ISREG(status.st_mode)) {
      return refuse(PrivateFileRefusal::notARegularFile, "", path, refusal, error);
    }
  }
  return failWithErrno(failure, "cannot be opened", path, refusal, error);
}

// The folder `name` below `parent`, made when missing.
UniqueFd openChildFolder(int parent, const std::string& name, const fs::path& path,
                         std::string& refusal, std::error_code& error) {
  UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
  bool made = false;
  if (!fd && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {  // another thread or process may have made it meanwhile
      return failWithErrno(errno, "cannot be made", path, refusal, &error);
    }
    fd.reset(::openat(parent, name.c_str(), kFolderFlags));
  }
  if (!fd) {
    return explainOpenFailure(errno, parent, name, true, path, refusal, &error);
  }
  return checkOwnAndTighten(std::move(fd), true, made, path, refusal, &error);
}

// The folders above the checked part, by path, made 0700 when missing as they always were.
bool makeFoldersByPath(const fs::path& folder, std::string& refusal, std::error_code& error) {
  std::error_code statusError;
  if (fs::is_directory(fs::status(folder, statusError))) {
    return true;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !makeFoldersByPath(folder.parent_path(), refusal, error)) {
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);  // mkdir() applies the umask
    return true;
  }
  const int failure = errno;
  if (failure == EEXIST && fs::is_directory(folder, statusError)) {
    return true;
  }
  failWithErrno(failure == EEXIST ? ENOTDIR : failure, "cannot be made", folder, refusal, &error);
  return false;
}

// `path` in normal form without a trailing separator.
fs::path normalized(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.filename().empty() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// Where the checks start: the agent's home when `folder` lies in it, else `folder` itself.
fs::path checkedRoot(const fs::path& folder) {
  const fs::path home = normalized(appHomeDirectory());
  const fs::path normal = normalized(folder);
  const fs::path relative = normal.lexically_relative(home);
  if (!relative.empty() && *relative.begin() != "..") {
    return home;
  }
  return normal;
}

void tightenFolder(int folder) {
  UniqueFd listing(::dup(folder));
  if (!listing) {
    return;
  }
  DIR* directory = ::fdopendir(listing.get());
  if (directory == nullptr) {
    return;
  }
  listing.release();
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      folders.push_back(name);
    } else if (S_ISREG(status.st_mode) && (status.st_mode & kGroupAndOthers) != 0) {
      // Safe by name: the folder is the user's and closed to others by now, so nobody else can
      // put a link in the file's place.
      if (::fchmodat(folder, name.c_str(), status.st_mode & 0700, 0) != 0) {
        // Left as it is: a file the agent opens later is tightened again when it is opened.
        continue;
      }
    }
  }
  ::closedir(directory);
  for (const std::string& name : folders) {
    UniqueFd child(::openat(folder, name.c_str(), kFolderFlags));
    struct stat status {};
    if (!child || ::fstat(child.get(), &status) != 0 || status.st_uid != ::geteuid()) {
      continue;
    }
    if ((status.st_mode & kGroupAndOthers) != 0) {
      ::fchmod(child.get(), status.st_mode & 0700);
    }
    tightenFolder(child.get());
  }
}

}  // namespace

const std::error_category& privateFileCategory() {
  static const PrivateFileCategory category;
  return category;
}

std::error_code make_error_code(PrivateFileRefusal refusal) {
  return {static_cast<int>(refusal), privateFileCategory()};
}

UniqueFd openPrivateFolder(const fs::path& folder, std::string& refusal, std::error_code& error) {
  error.clear();
  refusal.clear();
  const fs::path root = checkedRoot(folder);
  fs::path above = root.parent_path();
  if (above.empty()) {
    above = ".";
  }
  if (!makeFoldersByPath(above, refusal, error)) {
    return {};
  }
  UniqueFd at(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!at) {
    return failWithErrno(errno, "cannot be opened", above, refusal, &error);
  }
  fs::path path = above;
  std::vector<fs::path> names{root.filename()};
  for (const fs::path& name : normalized(folder).lexically_relative(root)) {
    if (name != "." && !name.empty()) {
      names.push_back(name);
    }
  }
  for (const fs::path& name : names) {
    if (name.empty()) {  // a root of "/" or a folder given with a trailing separator
      continue;
    }
    path /= name;
    at = openChildFolder(at.get(), name.string(), path, refusal, error);
    if (!at) {
      return {};
    }
  }
  return at;
}

namespace {

// The flags are a constant of each caller's: with _FORTIFY_SOURCE, an openat() whose flags the
// compiler cannot see becomes a call of __openat_2, which the tests' open() wrappers do not see.
template <int flags>
UniqueFd openPrivateFile(int folder, const std::string& name, const fs::path& shownPath,
                         std::string& refusal) {
  refusal.clear();
  // O_EXCL tells a file made now from one that was there; it also never follows a link.
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, kPrivateFileMode));
  if (fd) {
    return checkOwnAndTighten(std::move(fd), false, true, shownPath, refusal, nullptr);
  }
  if (errno != EEXIST) {
    return failWithErrno(errno, "cannot be made", shownPath, refusal);
  }
  // What is there is looked at before it is opened: a device is never opened at all.
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(status.st_mode)) {
    return explainOpenFailure(0, folder, name, false, shownPath, refusal, nullptr);
  }
  fd.reset(::openat(folder, name.c_str(), flags));
  if (!fd) {
    return explainOpenFailure(errno, folder, name, false, shownPath, refusal, nullptr);
  }
  return checkOwnAndTighten(std::move(fd), false, false, shownPath, refusal, nullptr);
}

}  // namespace

UniqueFd openPrivateFileForAppend(int folder, const std::string& name, const fs::path& shownPath,
                                  std::string& refusal) {
  return openPrivateFile<kAppendFlags>(folder, name, shownPath, refusal);
}

UniqueFd openPrivateFileForUpdate(int folder, const std::string& name, const fs::path& shownPath,
                                  std::string& refusal) {
  return openPrivateFile<kUpdateFlags>(folder, name, shownPath, refusal);
}

void createPrivateFolders(const fs::path& folder, std::error_code& error, std::string& refusal) {
  error.clear();
  refusal.clear();
  if (folder.empty()) {
    return;
  }
  openPrivateFolder(folder, refusal, error);
}

void tightenPrivateFiles(const fs::path& appHome) {
  UniqueFd home(::open(appHome.c_str(), kFolderFlags));
  struct stat status {};
  if (!home || ::fstat(home.get(), &status) != 0 || status.st_uid != ::geteuid()) {
    return;
  }
  if ((status.st_mode & kGroupAndOthers) != 0) {
    ::fchmod(home.get(), status.st_mode & 0700);
  }
  tightenFolder(home.get());
}

}  // namespace KELVORAN_Timestamp
