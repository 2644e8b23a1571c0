/*
 * Ties a descriptor to one owner: a move empties its source through release(), and the destructor
 * closes what is left through reset().
 */
#pragma once

namespace KELVORAN_Timestamp {

// One open descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Gives the descriptor up unclosed; closing it falls to the caller.
  int release();
  void reset(int replacement = -1);

 private:
  int fd = -1;
};

}  // namespace KELVORAN_Timestamp
