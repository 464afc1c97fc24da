#pragma once
// The journal of names this program makes for a while: temporaries, probes and old files set aside. Each is
// recorded before it is made and taken off once it is gone or back under its name, so a process that is killed
// leaves nothing for good: the next start removes the local ones, and the next session to an account the remote
// ones (an aside goes back under its name when that is free).
//
// Each process writes a file of its own in the journal folder and holds a lock on it while it runs; a file
// whose lock can be taken belongs to a process that ended, and the next start takes its entries over. So two
// servers sharing a state folder never clean up each other's work in progress.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::journal {

enum class Kind : char {
  temporary = 't',  // a file being written; remove it
  probe = 'p',      // an empty marker; remove it
  aside = 'a',      // an old file renamed away; put it back under `name` when that is free, else remove it
  // A move's source renamed away: put it back under `name` when that is free, else keep it beside under a
  // name of its own (`kept_name`): the name's new holder is another file, and this one exists nowhere else.
  moved = 'm',
  // A file's old content saved whole beside it while new content is written over the file in place (it has
  // other hard-linked names): write it back over the file under `name` when that is still the file recorded
  // (`name_file`), then remove it. Never removed before that.
  write_back = 'w',
};

// Which file a name held: device and inode.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct Entry {
  Kind kind = Kind::temporary;
  // Where the names are: empty for this machine's disk, else the account's key (the remote side defines it).
  std::string place;
  std::string path;                 // the temporary's, probe's or aside's own path
  std::string name;                 // an aside's name to go back to; the file a saved content goes back over
  std::optional<FileId> name_file;  // write_back: the file `name` held when the entry was recorded
};

// 0 when nothing was recorded (no journal is open): the caller goes on, and `done(0)` does nothing.
using Id = std::uint64_t;

// $XDG_STATE_HOME/varnolt, else ~/.local/state/varnolt; none without either.
std::optional<std::string> default_dir();

// Opens this process's journal in `dir` (made 0700 when missing) and takes over the entries that ended
// processes left: local ones are cleaned now, remote ones wait for `take_pending`. Returns a line for each
// name that could not be cleaned (it stays in the journal). Called once at start; a failure leaves the
// journal closed (every record gives 0) and says why in the returned lines.
std::vector<std::string> open(const std::string& dir);
// Closes the journal (tests); entries still open stay in its file for the next start.
void close();
bool is_open();

// Records `e` before its name is made. Thread-safe.
Id record(const Entry& e);
// The name of `id` is gone (or back where it belongs).
void done(Id id);

struct Pending {
  Id id = 0;  // already recorded in this process's journal: `done(id)` once handled
  Entry entry;
};
// The remote entries for `place` that ended processes left, handed to the first caller (a session to that
// account); a caller that cannot handle one gives it back with `give_back`.
std::vector<Pending> take_pending(std::string_view place);
void give_back(Pending p);

// Cleans one local entry as the start does: a temporary or probe is unlinked, an aside renamed back when its
// name is free, else removed, or for a moved source kept under `kept_name` (given in `kept`); a saved content
// is written back over its file and then removed, but only over the file recorded (else it stays). True when
// nothing of it is left under its own path (already gone counts).
bool clean_local(const Entry& e, std::string* kept = nullptr);

// The free name a moved source whose name was taken is kept under, beside it: "f.bin (kept 2026-12-16
// 10.02.03)" in local time, and for the second and later tries " 2", " 3", ... before the ")".
std::string kept_name(std::string_view name, std::time_t when, int attempt);

}  // namespace platform::journal
