#pragma once
// A file written in full beside its target and only moved over the target once it is whole and on disk:
// a failed or cut write never destroys a file already there.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/journal.hpp"

namespace platform {

class PartFile {
 public:
  // How much reaches the disk before the rename: the file and then the folder's entry; the data only
  // (no folder); nothing (the caller needs no durability, or synced itself).
  enum class Sync { full, data, none };

  // "<target>.part" next to `target`, never through an existing file or link of that name (a numbered
  // name when that one is taken). Fails with an errno value.
  static common::Expected<PartFile, int> create(const std::string& target);
  // A hidden ".~<name>.XXXXXX" of a unique name next to `target`, with the given mode (whatever the umask).
  static common::Expected<PartFile, int> create_hidden(const std::string& target, mode_t mode);
  // A file for a `target` that is not there yet, with `mode` less the umask (as a file created under its own
  // name would have); put in place by commit_new. It has no name until then (O_TMPFILE in the target's
  // folder), or, where the file system has no unnamed files, a hidden ".~<name>.XXXXXX" next to `target`.
  static common::Expected<PartFile, int> create_new(const std::string& target, mode_t mode);
  // The same, for `target` known also as `name` in the open folder `dir` (which must outlive the file):
  // the calls then look up that one name, not the whole path.
  static common::Expected<PartFile, int> create_new_at(int dir, const std::string& name, const std::string& target,
                                                       mode_t mode);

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
  // The same, but never over a name that is there: EEXIST when the target appeared meanwhile (the part
  // file is gone and the other file kept). Where the file system cannot rename without replacing, a link
  // under the target's name and an unlink of the part file do it.
  int commit_new(Sync sync = Sync::full);

  // Empty for a file with no name.
  const std::string& part_path() const { return part_; }
  const std::string& target() const { return target_; }

 private:
  PartFile(int fd, std::string part, std::string target, journal::Id id);
  PartFile(int fd, std::string target, int dir = -1, std::string name = {});  // unnamed
  void discard();
  int finish(Sync sync, bool replace);

  int fd_ = -1;
  std::string part_;
  std::string target_;
  journal::Id journal_ = 0;  // a named part file's entry
  bool unnamed_ = false;
  int dir_ = -1;             // where an unnamed file is linked, if not by `target_`
  std::string name_;         // its name there
  std::uint64_t epoch_ = 0;  // of the removals, for an unnamed file
};

// Ending the process: every part file's writes fail with ECANCELED from now on (writers that fill the
// descriptor themselves ask `writes_stopped`), so each writer removes its part file on its way out.
void stop_writes();
bool writes_stopped();
// How many part files exist now (created, neither committed nor discarded), named or not.
std::size_t unfinished_count();
// Unlinks every part file that still exists, for a process that cannot wait for their writers (an unnamed
// one goes with the process). Safe while they run: their commit then fails.
void remove_unfinished();

// The whole content of the open file `fresh` written over the open regular file `target_fd` (whose name is
// `target`) in place, so the file keeps its inode and every other hard-linked name sees the new content. The
// old content is first copied whole and synced into a hidden file beside `target`, journalled to be written
// back over that file (journal::Kind::write_back, with its device and inode) before a byte is written in
// place: a write that fails or is stopped (stop_writes) puts it back at once, and one cut by the process's
// end leaves it to the next start. It goes only once the file holds the new content, synced. The saved
// copy is never a part file: remove_unfinished leaves it. Counted by unfinished_count while it runs.
// 0 or an errno value.
int write_in_place(int target_fd, const std::string& target, int fresh);

// A symbolic link holding `link_text` made under a hidden journalled name beside `target` and renamed over
// it: the name's file (or link) goes in one step, a folder stays (EISDIR). 0 or an errno value.
int replace_with_link(const std::string& target, const std::string& link_text);

// `body` written to a fresh hidden temporary beside `target` (never through a file or link already there),
// synced and renamed over `target` with the folder synced: all or nothing. 0 or an errno value.
int write_file_atomically(const std::string& target, std::string_view body, mode_t mode);

}  // namespace platform
