#include "functions/remote/leftovers.hpp"

#include <cstdio>
#include <ctime>
#include <map>

namespace zandrel_functions::remote {

Leftover record_name(journal::Entry e) {
  Leftover l;
  l.entry = std::move(e);
  l.id = journal::record(l.entry);
  return l;
}

void update(Leftover& l, journal::Kind kind, std::optional<std::uint64_t> size) {
  l.entry.kind = kind;
  l.entry.size = size;
  journal::update(l.id, l.entry);
}

void Leftovers::add(LeftoverList more) {
  if (more.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& l : more) items_.push_back(std::move(l));
}

LeftoverList Leftovers::take() {
  std::lock_guard lock(mutex_);
  // Until the start has read the journals of ended runs, a later session takes them.
  if (!took_pending_ && !place.empty() && journal::taken_over()) {
    took_pending_ = true;
    for (auto& p : journal::take_pending(place)) items_.push_back(Leftover{p.id, std::move(p.entry)});
  }
  return std::exchange(items_, {});
}

bool Leftovers::empty() {
  std::lock_guard lock(mutex_);
  // Without a journal, ended runs hand nothing over.
  return items_.empty() && (took_pending_ || place.empty() || !journal::is_open());
}

std::shared_ptr<Leftovers> leftovers_of(const std::string& account) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Leftovers>> book;
  std::lock_guard lock(mutex);
  auto& entry = book[account];
  if (!entry) entry = std::make_shared<Leftovers>(account);
  return entry;
}

PutBack keep_beside(const CleanSteps& steps, const Leftover& l, std::string& kept) {
  const std::time_t now = std::time(nullptr);
  auto back = PutBack::taken;
  for (int attempt = 1; back == PutBack::taken && attempt <= 5; ++attempt) {
    kept = journal::kept_name(l.entry.name, now, attempt);
    back = steps.put_back(l.path(), kept);
  }
  return back;
}

namespace {

// Who holds the name of `e`: the file that replaced it when the name has that file's size, where recorded
// and told; else as the kind reads a taken name.
journal::Found holder(const CleanSteps& steps, const journal::Entry& e) {
  if (e.new_size && steps.size) {
    if (const auto held = steps.size(e.name))
      return *held == *e.new_size ? journal::Found::taken_by_new : journal::Found::taken_by_other;
  }
  return journal::taken_as(e.kind);
}

}  // namespace

bool clean_leftover(const CleanSteps& steps, const Leftover& l) {
  using journal::Act;
  using journal::Found;
  const auto& e = l.entry;
  // A file that is no longer the size its writer recorded is not ours to touch (a server that cannot tell
  // leaves it to the name's shape).
  if (e.size && steps.size) {
    if (const auto now = steps.size(e.path); now && *now != *e.size) {
      std::fprintf(stderr, "[leftovers] %s is no longer the file an earlier write made there; it was left alone\n",
                   e.path.c_str());
      settle(l);
      return true;
    }
  }
  Found found = Found::name_free;
  bool settled = false;
  for (bool deciding = true; deciding;) {
    deciding = false;
    switch (journal::act_on(e.kind, found)) {
      case Act::settle: settled = true; break;
      case Act::remove: settled = steps.remove(e.path); break;
      case Act::put_back: {
        if (found != Found::name_free) break;
        const auto back = steps.put_back(e.path, e.name);
        if (back == PutBack::taken) {
          found = holder(steps, e);
          deciding = true;
        } else if (back == PutBack::missing) {
          found = Found::missing;
          deciding = true;
        }
        settled = back == PutBack::done;
        break;
      }
      case Act::keep_beside: {
        // The name's holder is another file, and this one exists nowhere else: both stay.
        std::string kept;
        const auto back = keep_beside(steps, l, kept);
        if (back == PutBack::done)
          std::fprintf(stderr, "[leftovers] a file an earlier %s left found its name %s taken; it was kept as %s\n",
                       e.kind == journal::Kind::moved ? "move" : "write", e.name.c_str(), kept.c_str());
        settled = back == PutBack::done || back == PutBack::missing;
        break;
      }
      // Kinds of this disk alone.
      case Act::write_back:
      case Act::wait: break;
    }
  }
  if (settled) settle(l);
  return settled;
}

void clean_leftovers(Leftovers& list, const CleanSteps& steps) {
  LeftoverList kept;
  for (auto& l : list.take()) {
    if (steps.connection_failed() || !clean_leftover(steps, l)) kept.push_back(std::move(l));
  }
  list.add(std::move(kept));
}

}  // namespace zandrel_functions::remote
