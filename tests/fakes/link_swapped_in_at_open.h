#pragma once

#include <filesystem>
#include <string>

namespace KELVORAN_Timestamp::fakes {

// Puts a symbolic link in the place of a file or folder at the very moment the code under test
// opens it, as another process could between a look at what is at a name and the open() that
// follows: the race that O_NOFOLLOW closes, made to happen on every run. While the object lives,
// the first open() or openat() of `path` (compared as passed: a name relative to its folder's
// descriptor for openat(), else the whole path) that does not create a file finds what was there
// moved aside (to `path` + ".replaced") and `path` made a symbolic link to `target`; then the real
// call runs with the caller's own flags. Opens with O_CREAT are let through unchanged: with
// O_EXCL they never follow a link anyway, and they come before the look, not after it.
//
// The wrappers of open() and openat() that do this are compiled into the test executable itself,
// so they take the place of the C library's for the code linked into it (a test executable that
// does not compile link_swapped_in_at_open.cpp has no such wrappers). Unarmed, they only pass
// calls on. One object at a time; any thread may open meanwhile.
class LinkSwappedInAtOpen {
 public:
  LinkSwappedInAtOpen(std::string path, std::filesystem::path target);
  ~LinkSwappedInAtOpen();
  LinkSwappedInAtOpen(const LinkSwappedInAtOpen&) = delete;
  LinkSwappedInAtOpen& operator=(const LinkSwappedInAtOpen&) = delete;

  // Whether the link was put in place: false means the code never opened `path` without making
  // it, and the test proved nothing.
  bool swapped() const;
};

}  // namespace KELVORAN_Timestamp::fakes
