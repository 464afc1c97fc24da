// Name tests, and listing and reading inside an archive file without extracting it.
#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "archive-files/library.hpp"
#include "client-archives/source.hpp"
#include "client-archives/tar_reader.hpp"
#include "client-archives/zip_reader.hpp"
#include "common/text.hpp"

namespace client_archives {
namespace {

using common::text::ends_with_ci;

// Turns backslashes into slashes and drops every leading slash, so "\\sub\\f.txt" becomes
// "sub/f.txt" and a name made only of slashes becomes empty. A trailing slash is kept, and
// FolderCollector::add relies on it to recognise folder members.
std::string normalised(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const auto first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

// Only the haystack is lowered, so `needle` must already be in lower case. The extensions passed
// by parse_archive_path are.
std::size_t find_ci(std::string_view hay, std::string_view needle) {
  const auto lower = common::text::ascii_lower(hay);
  return lower.find(needle);
}

// Builds the listing of one folder from the members as they come.
class FolderCollector {
 public:
  // Slashes are trimmed from both ends, so "/a/b/" gives the prefix "a/b". An empty or all-slash
  // folder gives an empty prefix, which means the top level.
  explicit FolderCollector(std::string_view folder) {
    std::string f(folder);
    std::replace(f.begin(), f.end(), '\\', '/');
    const auto a = f.find_first_not_of('/');
    const auto b = f.find_last_not_of('/');
    prefix_ = a == std::string::npos ? std::string() : f.substr(a, b - a + 1);
  }

  // Keeps only the first component below the prefix. With prefix "a", "a/x/y.txt" adds folder "x",
  // "a/x/" adds folder "x" (its slash is last, and it is not nested), and "a/f.txt" adds file
  // "f.txt". Members outside the prefix, and the prefix folder itself ("a/"), are skipped. A file
  // name seen twice keeps the size from its first member.
  void add(const std::string& name, bool folder_member, std::uint64_t size) {
    std::string_view rel = name;
    if (prefix_.empty()) {
      if (name.empty()) return;
    } else {
      const std::string head = prefix_ + "/";
      if (!rel.starts_with(head) || rel.size() == head.size()) return;
      rel.remove_prefix(head.size());
    }
    const auto cut = rel.find('/');
    const std::string first(rel.substr(0, cut));
    const bool nested = cut != std::string_view::npos && cut + 1 < rel.size();
    if (nested) {
      folders_.insert(first);
    } else if (folder_member || name.ends_with('/')) {
      folders_.insert(first);
    } else if (seen_.insert(first).second) {
      files_.emplace_back(first, size);
    }
  }

  // A name that appears both as a file and as a folder is listed only as a folder. Folders come
  // out in set order and files are sorted by name. The stored files are moved out, so this is
  // meant to be called once.
  DirectoryListing finish() {
    DirectoryListing out;
    out.folders.assign(folders_.begin(), folders_.end());
    for (auto& f : files_)
      if (!folders_.count(f.first)) out.files.push_back(std::move(f));
    std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

 private:
  std::string prefix_;
  std::set<std::string> folders_, seen_;
  std::vector<std::pair<std::string, std::uint64_t>> files_;
};

// Calls visit(name, is_folder, size, read) for each member in archive order until it returns a value.
template <class T, class Visit>
common::TextResult<std::optional<T>> each_member(const std::string& archive, Visit visit) {
  using Out = common::TextResult<std::optional<T>>;
  // The format is chosen by extension alone, and any name that is not tar is opened as zip. A
  // visit result of nullopt means go on, and a value stops the walk and is returned. An empty
  // optional inside a success means every member was visited without a hit. The `read` callable is
  // only meant for use during its own visit call.
  if (is_tar_format(archive)) {
    auto file = FdInput::open(archive);
    if (!file) return common::err(std::move(file).error().text);
    std::optional<GzipInput> gz;
    InputStream* in = file->get();
    if (is_gzip(archive)) in = &gz.emplace(**file);
    tar::Reader reader(*in);
    for (;;) {
      auto next = reader.next();
      if (!next) return common::err(std::move(next).error().text);
      if (!*next) return Out(std::optional<T>());
      const auto& e = **next;
      auto read = [&reader]() { return reader.read_data(); };
      // Tar names pass through utf8_lossy before normalisation, while zip names are only
      // normalised.
      std::optional<Out> r = visit(normalised(common::text::utf8_lossy(e.path)), e.is_dir(), e.size, read);
      if (r) return std::move(*r);
    }
  }
  auto src = FileSource::open(archive);
  if (!src) return common::err(std::move(src).error().text);
  auto ar = zip::Archive::open(**src);
  if (!ar) return common::err(std::move(ar).error().text);
  for (std::size_t i = 0; i < ar->size(); ++i) {
    auto m = ar->open_member(i);
    if (!m) return common::err(std::move(m).error().text);
    const auto& e = ar->entries()[i];
    const zip::Archive& zar = *ar;
    const zip::Member member = *m;
    // The member is captured by value and the archive by reference, so `read` must not outlive
    // `ar`.
    auto read = [&zar, member]() { return zar.read(member); };
    std::optional<Out> r = visit(normalised(e.name), e.is_dir(), e.uncompressed_size, read);
    if (r) return std::move(*r);
  }
  return Out(std::optional<T>());
}

}  // namespace

bool is_gzip(std::string_view path) { return ends_with_ci(path, ".tar.gz") || ends_with_ci(path, ".tgz"); }

bool is_tar_format(std::string_view path) { return is_gzip(path) || ends_with_ci(path, ".tar"); }

// Only the first occurrence of each extension is examined. In "a.tarx/b.tar/c", ".tar" is found
// first in "a.tarx", where it is followed by "x", so that extension fails. ".zip" is then tried
// and the result is nullopt. All separators after the extension are skipped, so "a.zip//sub" gives
// ("a.zip", "sub").
std::optional<std::pair<std::string, std::string>> parse_archive_path(std::string_view path) {
  for (std::string_view ext : {".tar.gz", ".tgz", ".tar", ".zip"}) {
    const auto at = find_ci(path, ext);
    if (at == std::string::npos) continue;
    const auto end = at + ext.size();
    if (end == path.size()) return std::pair{std::string(path), std::string()};
    if (path[end] == '/' || path[end] == '\\') {
      std::string_view rest = path.substr(end);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      return std::pair{std::string(path.substr(0, end)), std::string(rest)};
    }
  }
  return std::nullopt;
}

namespace {

// The visitor always returns nullopt, so every member reaches the collector. The int type argument
// only fills the template's result type, and no value of it is ever produced.
common::TextResult<DirectoryListing> list_members(const std::string& archive, std::string_view folder) {
  FolderCollector c(folder);
  auto visit = [&c](const std::string& name, bool is_folder, std::uint64_t size,
                    auto&&) -> std::optional<common::TextResult<std::optional<int>>> {
    c.add(name, is_folder, size);
    return std::nullopt;
  };
  auto r = each_member<int>(archive, visit);
  if (!r) return common::err(std::move(r).error());
  return c.finish();
}

}  // namespace

common::TextResult<DirectoryListing> list_tar_directory(const std::string& archive, std::string_view folder) {
  return list_members(archive, folder);
}

// Both branches end in list_members, which chooses tar or zip by itself.
common::TextResult<DirectoryListing> list_archive_directory(const std::string& archive, std::string_view folder) {
  if (is_tar_format(archive)) return list_tar_directory(archive, folder);
  return list_members(archive, folder);
}

// The wanted name is normalised the same way as member names, so "/sub\\f" matches the member
// "sub/f". The first matching member wins. "File not found" is reported only after the whole
// archive has been walked.
common::TextResult<std::string> read_archive_file(const std::string& archive, std::string_view member) {
  const std::string wanted = normalised(std::string(member));
  using Out = common::TextResult<std::optional<std::string>>;
  auto visit = [&wanted](const std::string& name, bool is_folder, std::uint64_t, auto&& read) -> std::optional<Out> {
    if (name != wanted) return std::nullopt;
    if (is_folder) return Out(common::err(std::string("Is a directory")));
    auto data = read();
    if (!data) return Out(common::err(std::move(data).error().text));
    return Out(std::optional<std::string>(std::move(*data)));
  };
  auto r = each_member<std::string>(archive, visit);
  if (!r) return common::err(std::move(r).error());
  if (!*r) return common::err("File not found in archive: " + std::string(member));
  return std::move(**r);
}

}  // namespace client_archives
