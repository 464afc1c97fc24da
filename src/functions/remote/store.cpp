#include "functions/remote/store.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/path.hpp"

namespace zandrel_functions::remote {

namespace {

// A failure that also names what it could not remove, so nothing stays behind unsaid.
common::TextResult<void> naming_left(common::TextResult<void> failure, const std::vector<std::string>& left) {
  if (failure || left.empty()) return failure;
  std::string text = std::move(failure).error();
  for (const auto& name : left) text += fmt::format(" ({} could not be removed)", common::path::last_name(name));
  return common::err(std::move(text));
}

}  // namespace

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
  clean_leftovers(account, CleanSteps{steps.remove, steps.put_back, steps.connection_failed});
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
  const auto made = [&](journal::Kind kind, std::string path, std::string name = {}) {
    if (!place.empty()) return record_name(place, kind, std::move(path), std::move(name));
    return Leftover{0, journal::Entry{kind, {}, std::move(path), std::move(name), {}}};
  };
  std::vector<std::string> left;
  const auto drop = [&](const Leftover& name) {
    if (!drop_name(steps, name, leftovers) && !steps.connection_failed()) left.push_back(name.path());
  };

  auto temp = made(Kind::temporary, common::path::hidden_beside(target));
  bool may_remain = true;
  auto written = steps.write(counted, temp.path(), may_remain);
  if (!written && sent == 0 && steps.name_taken && steps.name_taken()) {
    // Another file had the name: it is not ours to remove.
    settle(temp);
    temp = made(Kind::temporary, common::path::hidden_beside(target));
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

  // The size the server reports for the file now under the target's name.
  const auto check_target = [&]() -> common::TextResult<void> {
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
      settle(temp);
      auto whole = check_target();
      if (!whole && short_goes && !steps.connection_failed()) (void)steps.remove(target);
      return whole;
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
  auto aside = made(Kind::aside, common::path::hidden_beside(target), target);
  if (auto stepped = steps.rename(target, aside.path()); !stepped) {
    if (steps.connection_failed()) {
      leftovers.push_back(aside);  // it may have stepped aside: put back by the next session
    } else {
      settle(aside);
      // Nothing stepped aside (no file has the name): the temporary takes the free name.
      Placing refused;
      if (untold)
        if (auto direct = place_directly(refused, true)) return std::move(*direct);
    }
    drop(temp);
    return naming_left(placed.report_this_refusal ? std::move(placed.result) : std::move(stepped), left);
  }
  // The old file back under its name now, or by the next session when the server cannot be asked now.
  const auto put_back = [&] {
    if (!steps.connection_failed() && steps.rename(aside.path(), target))
      settle(aside);
    else
      leftovers.push_back(aside);
  };
  if (auto in = steps.rename(temp.path(), target); !in) {
    put_back();
    drop(temp);
    return naming_left(std::move(in), left);
  }
  settle(temp);
  if (auto whole = check_target(); !whole) {
    // Short (or not to be told): the old file, whole, goes back under its name.
    if (steps.connection_failed()) {
      // Not to be told now: the next session removes the aside, the name holding the new file.
      leftovers.push_back(aside);
      return whole;
    }
    if (steps.remove(target)) {
      put_back();
      return whole;
    }
    // The short file keeps the name: the old one is kept aside, and said where.
    settle(aside);
    return common::err(
        fmt::format("{}; the old file is kept as {}", std::move(whole).error(), common::path::last_name(aside.path())));
  }
  drop(aside);
  if (!left.empty()) return naming_left(common::err(std::string("the file was stored")), left);
  return {};
}

}  // namespace zandrel_functions::remote
