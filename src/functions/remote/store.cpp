#include "functions/remote/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/path.hpp"

namespace zandrel_functions::remote {

namespace {

// Fails, naming `target`, when the listing of `path`'s folder shows another name than it was sent as.
common::TextResult<void> name_check(const StoreSteps& steps, const std::string& path, const std::string& target) {
  if (!steps.name_seen) return {};
  auto seen = steps.name_seen(path);
  if (!seen) return common::err(std::move(seen).error());
  if (*seen == NameSeen::changed)
    return common::err(stored_under_another_name(std::string(common::path::last_name(target))));
  return {};
}

// A failure that also names what it could not remove, so nothing stays behind unsaid.
common::TextResult<void> naming_left(common::TextResult<void> failure, const std::vector<std::string>& left) {
  if (failure || left.empty()) return failure;
  std::string text = std::move(failure).error();
  for (const auto& name : left) text += fmt::format(" ({} could not be removed)", common::path::last_name(name));
  return common::err(std::move(text));
}

// How names left by earlier writes are cleaned with a store's own steps.
CleanSteps cleaning_of(const StoreSteps& steps) {
  CleanSteps c{steps.remove, steps.put_back, steps.connection_failed, {}};
  if (steps.stored_size)
    c.size = [size = steps.stored_size](const std::string& p) -> std::optional<std::uint64_t> {
      auto told = size(p);
      return told ? *told : std::nullopt;
    };
  return c;
}

}  // namespace

NameSeen seen_among(const std::vector<std::string>& listed, const std::string& name) {
  if (std::find(listed.begin(), listed.end(), name) != listed.end()) return NameSeen::kept;
  if (name.starts_with('.') &&
      std::none_of(listed.begin(), listed.end(), [](const std::string& n) { return n.starts_with('.'); }))
    return NameSeen::untold;
  return NameSeen::changed;
}

std::string stored_under_another_name(const std::string& name) {
  return fmt::format("the server stored the file under another name: its folder does not list \"{}\"", name);
}

std::string made_under_another_name(const std::string& name) {
  return fmt::format("the server made the folder under another name: its folder does not list \"{}\"", name);
}

const char* const kNotRenamed = "the server answered the rename but did not put the file in place";

std::string kept_fewer_bytes(std::uint64_t kept, std::uint64_t sent) {
  return fmt::format("the server kept {} of {} bytes", kept, sent);
}

bool drop_name(const StoreSteps& steps, const Leftover& name, LeftoverList& leftovers) {
  // Removing a name that is already gone harms nothing, so a doubt is kept rather than forgotten.
  if (!steps.connection_failed() && steps.remove(name.path()) && !steps.connection_failed()) {
    settle(name);
    return true;
  }
  leftovers.push_back(name);
  return false;
}

common::TextResult<void> store_via_temporary(const StoreSteps& steps, const PieceSource& source,
                                             const std::string& target, Leftovers& account) {
  using journal::Kind;
  clean_leftovers(account, cleaning_of(steps));
  const std::string& place = account.place;
  LeftoverList leftovers;
  // What is left joins the account's list however the store ends.
  struct Hand {
    Leftovers& to;
    LeftoverList& list;
    ~Hand() { to.add(std::move(list)); }
  } hand{account, leftovers};
  std::uint64_t sent = 0;
  const PieceSource counted = [&]() -> std::optional<std::string_view> {
    auto piece = source();
    if (piece) sent += piece->size();
    return piece;
  };
  // Names of an account are journalled; a list of no account (a test's) keeps them in memory only.
  const auto made = [&](journal::Kind kind, std::string path, std::optional<std::uint64_t> new_size) {
    journal::Entry e{kind, place, std::move(path), target, std::nullopt, std::nullopt, new_size, std::nullopt};
    if (!place.empty()) return record_name(std::move(e));
    return Leftover{0, std::move(e)};
  };
  std::vector<std::string> left;
  const auto drop = [&](const Leftover& name) {
    if (!drop_name(steps, name, leftovers) && !steps.connection_failed()) left.push_back(name.path());
  };

  auto temp = made(Kind::temporary, common::path::hidden_beside(target), std::nullopt);
  bool may_remain = true;
  auto written = steps.write(counted, temp.path(), may_remain);
  if (!written && sent == 0 && steps.name_taken && steps.name_taken()) {
    // Another file had the name: it is not ours to remove.
    settle(temp);
    temp = made(Kind::temporary, common::path::hidden_beside(target), std::nullopt);
    may_remain = true;
    written = steps.write(counted, temp.path(), may_remain);
  }
  if (!written) {
    if (may_remain)
      drop(temp);
    else
      settle(temp);
    return naming_left(std::move(written), left);
  }

  // The bytes are done only under their own name: a server that stored them under another one has the
  // temporary gone (removed by the name it was sent as, which that server reads the same way).
  if (auto kept = name_check(steps, temp.path(), target); !kept) {
    drop(temp);
    return naming_left(std::move(kept), left);
  }

  // The size the server reports for the file now under the target's name, which it must list.
  const auto check_target = [&]() -> common::TextResult<void> {
    if (auto kept = name_check(steps, target, target); !kept) return kept;
    if (!steps.stored_size) return {};
    auto size = steps.stored_size(target);
    if (!size) return common::err(std::move(size).error());
    if (*size && **size != sent) return common::err(kept_fewer_bytes(**size, sent));
    return {};
  };

  // A short temporary must not replace the old file: a server that renames over a file would leave only the
  // short one. One that cannot tell now (it hides the name, say) is asked again once the file is in place.
  bool untold = false;
  if (steps.stored_size) {
    auto size = steps.stored_size(temp.path());
    // A later clean-up removes it only while it has the size the server told.
    if (size && *size) update(temp, Kind::temporary, **size);
    if (size && *size && **size != sent) {
      drop(temp);
      return naming_left(common::err(kept_fewer_bytes(**size, sent)), left);
    }
    if (!size && steps.connection_failed()) {
      drop(temp);
      return naming_left(common::err(std::move(size).error()), left);
    }
    untold = !size || !*size;
  }

  // Renamed into place: how the store ends, else (the server cannot rename over a file) nothing, the refusal
  // kept in `refused`. `short_goes`: a short file under the name had no old file before it, and is removed.
  const auto place_directly = [&](Placing& refused, bool short_goes) -> std::optional<common::TextResult<void>> {
    auto tried = steps.place(temp.path(), target);
    if (tried.result) {
      auto whole = check_target();
      if (whole || steps.connection_failed()) {
        settle(temp);
        return whole;
      }
      // A server may answer a rename it did not do: then the temporary is still there, whole.
      if (auto still = steps.stored_size(temp.path()); still && *still && **still == sent) {
        whole = common::err(std::string(kNotRenamed));
      } else if (short_goes) {
        (void)steps.remove(target);
      }
      drop(temp);
      return naming_left(std::move(whole), left);
    }
    if (!tried.cannot_replace || steps.connection_failed()) {
      drop(temp);
      return naming_left(std::move(tried.result), left);
    }
    refused = std::move(tried);
    return std::nullopt;
  };
  // A temporary whose size cannot be told yet never goes over the old file: a short one would leave nothing
  // whole. The old file steps aside first, so a short file found under the name gives it back.
  Placing placed{common::err(std::string()), true, false};
  if (!untold) {
    if (auto direct = place_directly(placed, false)) return std::move(*direct);
  }
  // The old file steps aside until the new one is in place and whole; its name to go back to is journalled.
  // Until the new one is checked, a file found under the name may be short: the old one is then kept beside.
  auto aside = made(Kind::unchecked, common::path::hidden_beside(target), sent);
  // What becomes of the old file as the store ends, by the journal's table (`found`: what holds the name now),
  // or by the next session when the server cannot be asked now. The name it is kept under beside, if it is.
  const auto end_aside = [&](journal::Found found) -> std::string {
    if (steps.connection_failed()) {
      leftovers.push_back(aside);
      return {};
    }
    switch (journal::act_on(aside.entry.kind, found)) {
      case journal::Act::settle: settle(aside); break;
      case journal::Act::remove: drop(aside); break;
      case journal::Act::put_back:
        if (steps.rename(aside.path(), target))
          settle(aside);
        else
          leftovers.push_back(aside);
        break;
      case journal::Act::keep_beside: {
        std::string kept;
        const auto back = keep_beside(cleaning_of(steps), aside, kept);
        if (back == PutBack::done || back == PutBack::missing) settle(aside);
        if (back == PutBack::done) return kept;
        if (back != PutBack::missing) leftovers.push_back(aside);
        break;
      }
      case journal::Act::write_back:
      case journal::Act::wait: leftovers.push_back(aside); break;
    }
    return {};
  };
  // "…; the old file is kept as NAME" when it is.
  const auto saying_kept = [](common::TextResult<void> failure, const std::string& kept) {
    if (kept.empty()) return failure;
    return common::TextResult<void>(common::err(
        fmt::format("{}; the old file is kept as {}", std::move(failure).error(), common::path::last_name(kept))));
  };
  if (auto stepped = steps.rename(target, aside.path()); !stepped) {
    // Refused: nothing stepped aside. Cut off: it may have, and the next session puts it back.
    end_aside(journal::Found::missing);
    if (!steps.connection_failed()) {
      // No file has the name: the temporary takes the free name.
      Placing refused;
      if (untold)
        if (auto direct = place_directly(refused, true)) return std::move(*direct);
    }
    drop(temp);
    return naming_left(placed.report_this_refusal ? std::move(placed.result) : std::move(stepped), left);
  }
  // A server may answer a rename it did not do: only once the old file has left the name may a file found
  // there be taken for the new one (and removed when short).
  if (auto still = steps.stored_size(target); still && *still) {
    const auto kept = end_aside(journal::Found::taken_by_other);
    drop(temp);
    return naming_left(saying_kept(common::err(std::string(kNotRenamed)), kept), left);
  } else if (!still && steps.connection_failed()) {
    end_aside(journal::Found::taken_by_other);
    drop(temp);
    return naming_left(common::err(std::move(still).error()), left);
  }
  if (auto in = steps.rename(temp.path(), target); !in) {
    end_aside(journal::Found::name_free);
    drop(temp);
    return naming_left(std::move(in), left);
  }
  if (auto whole = check_target(); !whole) {
    if (steps.connection_failed()) {
      // The next session tells by the new file's size what holds the name.
      drop(temp);
      end_aside(journal::Found::taken_by_other);
      return whole;
    }
    // A rename answered but not done leaves the temporary whole, and nothing of it under the name.
    if (auto still = steps.stored_size(temp.path()); still && *still && **still == sent)
      whole = common::err(std::string(kNotRenamed));
    drop(temp);
    // Short: the old file, whole, goes back under its name, or beside the short one when that cannot go.
    if (!steps.connection_failed() && steps.remove(target)) {
      end_aside(journal::Found::name_free);
      return naming_left(std::move(whole), left);
    }
    return naming_left(saying_kept(std::move(whole), end_aside(journal::Found::taken_by_other)), left);
  }
  settle(temp);
  // The new file holds the name whole: from now on the old one is not needed.
  update(aside, Kind::aside, std::nullopt);
  end_aside(journal::Found::taken_by_new);
  if (!left.empty()) return naming_left(common::err(std::string("the file was stored")), left);
  return {};
}

}  // namespace zandrel_functions::remote
