#include "functions/remote/leftovers.hpp"

#include <cstdio>
#include <ctime>
#include <map>

namespace zandrel_functions::remote {

Leftover record_name(std::string place, journal::Kind kind, std::string path, std::string name) {
  Leftover l;
  l.entry = journal::Entry{kind, std::move(place), std::move(path), std::move(name), {}};
  l.id = journal::record(l.entry);
  return l;
}

void Leftovers::add(LeftoverList more) {
  if (more.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& l : more) items_.push_back(std::move(l));
}

LeftoverList Leftovers::take() {
  std::lock_guard lock(mutex_);
  if (!took_pending_ && !place.empty()) {
    took_pending_ = true;
    for (auto& p : journal::take_pending(place)) items_.push_back(Leftover{p.id, std::move(p.entry)});
  }
  return std::exchange(items_, {});
}

bool Leftovers::empty() {
  std::lock_guard lock(mutex_);
  return items_.empty() && (took_pending_ || place.empty());
}

std::shared_ptr<Leftovers> leftovers_of(const std::string& account) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Leftovers>> book;
  std::lock_guard lock(mutex);
  auto& entry = book[account];
  if (!entry) entry = std::make_shared<Leftovers>(account);
  return entry;
}

bool clean_leftover(const CleanSteps& steps, const Leftover& l) {
  const auto& e = l.entry;
  bool settled = false;
  if (e.kind == journal::Kind::moved && !e.name.empty()) {
    // A moved source exists nowhere else: when another file took its name, it stays beside under a name of
    // its own.
    auto back = steps.put_back(e.path, e.name);
    const std::time_t now = std::time(nullptr);
    for (int attempt = 1; back == PutBack::taken && attempt <= 5; ++attempt) {
      const auto beside = journal::kept_name(e.name, now, attempt);
      back = steps.put_back(e.path, beside);
      if (back == PutBack::done)
        std::fprintf(stderr, "[leftovers] a file an earlier move left found its name %s taken; it was kept as %s\n",
                     e.name.c_str(), beside.c_str());
    }
    settled = back == PutBack::done;
  } else if (e.kind == journal::Kind::aside && !e.name.empty()) {
    const auto back = steps.put_back(e.path, e.name);
    // The name taken: it holds the new file whole (renamed there in one step), the old one is not needed.
    settled = back == PutBack::done || (back == PutBack::taken && steps.remove(e.path));
  } else {
    settled = steps.remove(e.path);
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
