#pragma once
// The journal of names this program makes for a while: temporaries, probes and old files set aside. Each is
// recorded before it is made and taken off once it is gone or back under its name, so a process that is killed
// leaves nothing for good: the next start removes the local ones, and the next session to an account the remote
// ones (an aside goes back under its name when that is free).
//
// Each process writes a file of its own in the journal folder and holds a lock on it while it runs; a file
// whose lock can be taken belongs to a process that ended, and the next start takes its entries over. So two
// servers sharing a state folder never clean up each other's work in progress.
//
// A journal is outside input once its process ended (damaged, cut, or put there by someone else): an entry is
// acted on only when it names a file this program makes (`names_ours`) and, where it records the file's
// identity, that file is still the one.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::journal {

// Every entry's file is a hidden name beside `name` (common::path::hidden_beside).
enum class Kind : char {
  temporary = 't',  // a file being written for `name`
  probe = 'p',      // an empty marker
  aside = 'a',      // an old file renamed away once its replacement under `name` was checked whole
  unchecked = 'u',  // an old file renamed away before its replacement under `name` was checked whole
  moved = 'm',      // a move's source renamed away from `name`: this file exists nowhere else
  // A file's old content saved whole beside it while new content is written over that file in place (it has
  // other hard-linked names): written back over the file under `name` while that is still the file recorded
  // (`name_id`), then removed; never removed before.
  write_back = 'w',
};

// What a cleaner finds of an entry: its file gone; else its name free, held by the file that replaced it (for
// a saved content: the file it was saved from), or held by another file (`taken_as` says how a taken name
// reads for each kind).
enum class Found : char { missing, name_free, taken_by_new, taken_by_other };
// What it does then: take the entry off, remove the file, rename it back under its free name, keep it beside
// under a name of its own (`kept_name`), write its content back over the file under its name and remove it,
// or leave it and its entry for a later start.
enum class Act : char { settle, remove, put_back, keep_beside, write_back, wait };

// The one table of what becomes of an entry, followed by this disk's cleaner, a server's cleaner and the
// writers that clean up after themselves.
Act act_on(Kind kind, Found found);
// How a taken name reads for `kind`: by the file that replaced it only where that one was checked whole.
Found taken_as(Kind kind);
// Whether the name's state changes what becomes of an entry of `kind` (else a cleaner need not look at it).
bool name_matters(Kind kind);

// This disk's identity of a file.
struct DiskId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DiskId&, const DiskId&) = default;
};

struct Entry {
  Kind kind = Kind::temporary;
  // Where the names are: empty for this machine's disk, else the account's key (the remote side defines it).
  std::string place;
  std::string path;  // the temporary's, probe's or aside's own path
  std::string name;  // the name it was made beside (older journals leave it empty for a temporary or probe)
  // The file's identity once the writer knows it: device and inode on this disk, its size on a server.
  std::optional<DiskId> disk_id;
  std::optional<std::uint64_t> size;
  // For an old file set aside on a server: the size of the file that replaces it under `name`, by which a
  // cleaner tells that file from another.
  std::optional<std::uint64_t> new_size;
  // For a saved content: the file `name` held when it was saved, the only one it is written back over.
  std::optional<DiskId> name_id;
};

// Whether `e` names a file this program makes: an absolute path with no "." or ".." component whose last name
// is one `hidden_beside` makes beside the name the entry records (for an older line without one, beside the
// name its hidden name carries).
bool names_ours(const Entry& e);

// 0 when nothing was recorded (no journal is open): the caller goes on, and `done(0)` does nothing.
using Id = std::uint64_t;

// $XDG_STATE_HOME/varnolt, else ~/.local/state/varnolt; none without either.
std::optional<std::string> default_dir();

struct Pending {
  Id id = 0;  // already recorded in this process's journal: `done(id)` once handled
  Entry entry;
};

struct Opened {
  std::vector<std::string> said;  // lines for standard error
  // This disk's entries that ended processes left, recorded in this process's journal: each is cleaned by
  // `clean_taken`, on a step of its own (a disk may not answer).
  std::vector<Pending> local;
};

// Says that `open` is on its way (the start calls it on the main thread before the server takes its first
// request, and opens the journal once it listens): until that open is tried, a record on another thread waits
// for it (up to 2 s) and one on the calling thread is kept and written once it opens, so no name is made
// unrecorded.
void expect_open();
// Opens this process's journal in `dir`/journal (made 0700 when missing; it must be a folder of this user,
// not a link, that no one else may write) and takes over the journals of ended processes, read as bounded
// streams: entries that do not name files of ours are named and dropped, remote ones wait for
// `take_pending`, local ones are handed back to be cleaned. Called once at start; a failure leaves the
// journal closed (every record gives 0) and says why.
Opened open(const std::string& dir);
// Closes the journal (tests); entries still open stay in its file for the next start.
void close();
bool is_open();
// Whether the journals of ended processes have been read (so `take_pending` has all it will have).
bool taken_over();

// Records `e` before its name is made. Thread-safe.
Id record(const Entry& e);
// What `id` records changed (its identity is known, its kind moved on).
void update(Id id, const Entry& e);
// The name of `id` is gone (or back where it belongs).
void done(Id id);

// The remote entries for `place` that ended processes left, handed to the first caller (a session to that
// account); a caller that cannot handle one gives it back with `give_back`.
std::vector<Pending> take_pending(std::string_view place);
void give_back(Pending p);

// How cleaning one local entry ended: nothing of it left under its own path (gone, removed, back under its
// name, written back, or kept beside under `kept`); left alone, its file no longer the one recorded; or not
// done (it stays for the next start).
struct Cleaned {
  enum class How { settled, kept, not_ours, failed } how = How::failed;
  std::string kept;
};
// Cleans one local entry by the table: a temporary or probe is unlinked, an aside renamed back when its name
// is free, else removed or kept beside; a saved content is written back over the file it was saved from, only
// that one, then removed. Blocking, on the disk.
Cleaned clean_local(const Entry& e);
// Cleans a local entry taken over by `open` and takes it off when settled; the line to say, if any.
std::string clean_taken(const Pending& p);

// The free name a file whose name was taken is kept under, beside it: "f.bin (kept 2026-12-16 10.02.03)" in
// local time, and for the second and later tries " 2", " 3", ... before the ")".
std::string kept_name(std::string_view name, std::time_t when, int attempt);

}  // namespace platform::journal
