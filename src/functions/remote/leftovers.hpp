#pragma once
// Names a remote write or move made for a while and could not clean up then (its connection had failed or
// was stopped, or the server refused): temporaries and probes to remove, old files set aside to put back.
// Each is in the journal from before it was made, so a killed run leaves them to the next one; in memory
// they are kept per account, not with the provider that made them: a panel that leaves the connection drops
// its provider, and the next session to the same account, from whichever panel, cleans them, together with
// what ended runs left for that account.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/journal.hpp"

namespace zandrel_functions::remote {

namespace journal = platform::journal;

// One name in the journal (id 0 when no journal is open).
struct Leftover {
  journal::Id id = 0;
  journal::Entry entry;
  const std::string& path() const { return entry.path; }
};
using LeftoverList = std::vector<Leftover>;

// Records a name (of `e.place`: an account's key, empty for this disk) before it is made.
Leftover record_name(journal::Entry e);
// What `l` records changed (its size is known, its kind moved on): in the journal too.
void update(Leftover& l, journal::Kind kind, std::optional<std::uint64_t> size);
// The name is gone, or back where it belongs.
inline void settle(const Leftover& l) { journal::done(l.id); }

struct Leftovers {
  explicit Leftovers(std::string account_place = {}) : place(std::move(account_place)) {}
  const std::string place;  // the account's key in the journal

  void add(LeftoverList more);
  // What is waiting; the first call once the journal was read also takes what ended runs left for the account.
  LeftoverList take();
  bool empty();

 private:
  std::mutex mutex_;
  LeftoverList items_;
  bool took_pending_ = false;
};

// The list of the account named `account` (any text that tells accounts apart), made on first use.
std::shared_ptr<Leftovers> leftovers_of(const std::string& account);

// How putting an aside back ended: back under its name, the name taken by another file, the aside not there,
// or not done.
enum class PutBack { done, taken, missing, failed };

// How a session cleans one name: remove it (true when it is gone), rename an aside back only onto a free
// name, whether the server can no longer be asked, and (where a protocol tells) a file's size now.
struct CleanSteps {
  std::function<bool(const std::string&)> remove;
  std::function<PutBack(const std::string& aside, const std::string& name)> put_back;
  std::function<bool()> connection_failed;
  std::function<std::optional<std::uint64_t>(const std::string&)> size;
};

// Cleans one name by `journal::act_on`: a temporary or probe is removed, an aside put back under its name when
// that is free, else removed or kept beside under `journal::kept_name`; a file whose size is not the one
// recorded is left alone. True when it is settled.
bool clean_leftover(const CleanSteps& steps, const Leftover& l);
// Renames `l`'s file to a free name beside its name (`journal::kept_name`, given in `kept`).
PutBack keep_beside(const CleanSteps& steps, const Leftover& l, std::string& kept);

// Cleans what waits in `list` while the server answers; what is not settled stays listed.
void clean_leftovers(Leftovers& list, const CleanSteps& steps);

}  // namespace zandrel_functions::remote
