#pragma once
// A file written in pieces beside its target, as "<name>.part", and only moved over the target once it
// is whole and on disk: a failed or cut write never destroys a file already there.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace platform {

class PartFile {
 public:
  // Creates the part file next to `target` (never through an existing file or link of that name).
  // Fails with an errno value.
  static common::Expected<PartFile, int> create(const std::string& target);

  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  // Removes the part file unless it was committed.
  ~PartFile();

  // All of `data`; repeats interrupted writes. 0 on success, else an errno value; a write that
  // accepts nothing gives -1.
  int write(std::string_view data);
  // fsync, close, rename over the target, then fsync of the folder. 0 or an errno value; on failure
  // the part file is gone and the target untouched.
  int commit();

  const std::string& part_path() const { return part_; }
  const std::string& target() const { return target_; }

 private:
  PartFile(int fd, std::string part, std::string target) : fd_(fd), part_(std::move(part)), target_(std::move(target)) {}
  void discard();

  int fd_ = -1;
  std::string part_;
  std::string target_;
};

}  // namespace platform
