#pragma once
// The behaviour every provider shows, run against each registered provider. A provider joins the suite by
// registering one ProviderFactory (see local_factory.cpp).
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fm-core/rpc.hpp"

namespace providers_test {

// What a provider declares it can do; the suite checks each declared ability and, for writes, the refusal.
struct Abilities {
  bool writes = true;         // create_directory, rename_entry, delete_entries, write_file
  bool ranged_read = false;   // implements fm_core::rpc::RangedRead
  bool folders_first = true;  // listings put every folder before the files (archives sort by name alone)
};

// Entries to create before the provider is built: a relative path and its content; a path ending in "/" is a
// folder. Parents are listed before their children.
using Seed = std::vector<std::pair<std::string, std::string>>;

struct Instance {
  fm_core::rpc::FileSystemHandle fs;
  std::string root;               // a folder holding the seed, in the provider's own path form
  std::function<void()> cleanup;  // may be empty
};

struct ProviderFactory {
  std::string name;  // letters and digits only (a test name)
  Abilities abilities;
  std::string missing_read_error;                   // display text of reading a path that does not exist
  std::optional<std::string> missing_delete_error;  // display text of deleting one, when the provider fixes it
  std::function<Instance(const Seed&)> make;
  // The path of `name` inside `folder`, in the provider's own form.
  std::function<std::string(const std::string& folder, const std::string& name)> child;
};

std::vector<ProviderFactory>& factories();

// Writes the seed into `dir` on this machine's disk (a server's folder).
inline void seed_into(const std::filesystem::path& dir, const Seed& seed) {
  for (const auto& [rel, content] : seed) {
    if (rel.ends_with('/'))
      std::filesystem::create_directories(dir / rel);
    else
      std::ofstream(dir / rel, std::ios::binary) << content;
  }
}

struct RegisterFactory {
  explicit RegisterFactory(ProviderFactory f) { factories().push_back(std::move(f)); }
};

// Joins with "/" unless the folder already ends in "/" or "\".
std::string slash_child(const std::string& folder, const std::string& name);

}  // namespace providers_test
