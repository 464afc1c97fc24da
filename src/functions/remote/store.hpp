#pragma once
// Storing a file on a remote server the one way every protocol does it: written whole under a temporary
// name beside the target, then renamed into place, and its size read back. Each protocol gives the few
// steps it does differently. Every name made on the way is in the journal before it is made.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "functions/remote/leftovers.hpp"
#include "functions/remote/writes.hpp"

namespace zandrel_functions::remote {

// Whether a folder's listing shows a name exactly as it was sent: a server may store another (control
// characters rewritten, blanks at the ends replaced) and still answer that it stored it.
enum class NameSeen { kept, changed, untold };

// `name` among the names a listing of its folder gave. A hidden name that is missing cannot be told
// where the listing shows no hidden name at all (the server hides them).
NameSeen seen_among(const std::vector<std::string>& listed, const std::string& name);

// "the server stored the file under another name: its folder does not list "{name}""
std::string stored_under_another_name(const std::string& name);
// "the server made the folder under another name: its folder does not list "{name}""
std::string made_under_another_name(const std::string& name);

// How a rename into place ended: done, failed, or refused only because the target is there (the server
// cannot rename over a file).
struct Placing {
  common::TextResult<void> result;
  bool cannot_replace = false;
  // Whether this refusal, rather than the old file's refusal to step aside, is the one to report when both
  // are refused (a server that refuses every rename says most in its first answer).
  bool report_this_refusal = false;
};

struct StoreSteps {
  // Writes the source's pieces under `temp`. After a failure `may_remain` says whether a temporary can have
  // been made.
  std::function<common::TextResult<void>(const PieceSource& source, const std::string& temp, bool& may_remain)> write;
  // After a failed write: whether it failed only because another file had the temporary's name (then a new
  // one is tried once). None: never.
  std::function<bool()> name_taken;
  // Renames the written temporary onto the target.
  std::function<Placing(const std::string& temp, const std::string& target)> place;
  // A plain rename to a free name: the old file stepping aside, and back.
  std::function<common::TextResult<void>(const std::string& from, const std::string& to)> rename;
  // Removes a file this write made; false when it is still there, or that cannot be told.
  std::function<bool(const std::string& path)> remove;
  // Renames an old file set aside by an earlier write back onto its name, only when that is free.
  std::function<PutBack(const std::string& aside, const std::string& name)> put_back;
  // The stored file's size as the server reports it; nothing when the server cannot tell sizes.
  std::function<common::TextResult<std::optional<std::uint64_t>>(const std::string& path)> stored_size;
  // Whether the listing of the path's folder shows its exact name. None: the protocol carries names
  // unchanged, nothing is asked.
  std::function<common::TextResult<NameSeen>(const std::string& path)> name_seen;
  // Whether the server can no longer be asked now (connection lost, or it went silent).
  std::function<bool()> connection_failed;
};

// Removes a name this write made now while the server answers, else keeps it in `leftovers` (and the
// journal) for the next session to the same account. False when it is left.
bool drop_name(const StoreSteps& steps, const Leftover& name, LeftoverList& leftovers);

// Writes `target` through a temporary, once what earlier writes left for the account is cleaned on this
// connection (every write goes through here, so none leaves them waiting). Where the server cannot rename over a file,
// the old one steps aside and goes only once the new one is in place and whole; whatever cuts the steps, the old file
// is put back under its name (now, or by the next session to the account). The stored size must equal the bytes sent.
// Names are journalled under the account's place; what could not be cleaned joins its list.
common::TextResult<void> store_via_temporary(const StoreSteps& steps, const PieceSource& source,
                                             const std::string& target, Leftovers& account);

// "the server kept N of M bytes"
std::string kept_fewer_bytes(std::uint64_t kept, std::uint64_t sent);
// What a store says when the server answered its rename into place without doing it.
extern const char* const kNotRenamed;

}  // namespace zandrel_functions::remote
