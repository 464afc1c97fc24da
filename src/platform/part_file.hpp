#pragma once
// A file written in full beside its target and only moved over the target once it is whole and on disk:
// a failed or cut write never destroys a file already there.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace platform {

class PartFile {
 public:
  // How much reaches the disk before the rename: the file and then the folder's entry; the data only
  // (no folder); nothing (the caller needs no durability, or synced itself).
  enum class Sync { full, data, none };

  // "<target>.part" next to `target`, never through an existing file or link of that name (a numbered
  // name when that one is taken). Fails with an errno value.
  static common::Expected<PartFile, int> create(const std::string& target);
  // A hidden ".<name>.XXXXXX" of a unique name next to `target`, with the given mode (whatever the umask).
  static common::Expected<PartFile, int> create_hidden(const std::string& target, mode_t mode);

  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  // Removes the part file unless it was committed.
  ~PartFile();

  // All of `data`; repeats short and interrupted writes. 0 on success, else an errno value; a write that
  // accepts nothing gives -1.
  int write(std::string_view data);
  // For writers that fill the file themselves; -1 once committed.
  int fd() const { return fd_; }
  // Syncs as asked, closes, renames over the target. 0 or an errno value; on failure the part file is
  // gone and the target untouched.
  int commit(Sync sync = Sync::full);

  const std::string& part_path() const { return part_; }
  const std::string& target() const { return target_; }

 private:
  PartFile(int fd, std::string part, std::string target)
      : fd_(fd), part_(std::move(part)), target_(std::move(target)) {}
  void discard();

  int fd_ = -1;
  std::string part_;
  std::string target_;
};

// `body` written to a fresh hidden temporary beside `target` (never through a file or link already there),
// synced and renamed over `target` with the folder synced: all or nothing. 0 or an errno value.
int write_file_atomically(const std::string& target, std::string_view body, mode_t mode);

}  // namespace platform
