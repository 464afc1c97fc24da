/*
 * Maps a path whose segments may have been shown through utf8_lossy back to the raw names on disk.
 * Walking segment by segment, it lists the folder rebuilt so far for each segment that may be
 * lossy. A name equal to the segment, raw or after lossy conversion, replaces it. Two distinct
 * matches give the ambiguity error, and none keeps the segment as given.
 */
#include "common/lossy_names.hpp"

#include <optional>

#include "common/text.hpp"

namespace common::lossy {

std::string ambiguous(std::string_view shown, std::string_view folder) {
  std::string out = "\"";
  out.append(shown);
  out += "\" could name more than one entry of ";
  out.append(folder.empty() ? std::string_view(".") : folder);
  out += " (a name that is not UTF-8 shows like another): rename one of them";
  return out;
}

TextResult<std::string> restore_path(std::string_view path, bool last_too, const ListFolder& list) {
  // No segment can be lossy, so the path is returned unchanged without any listing.
  if (!may_be_lossy(path)) return std::string(path);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string segment(path.substr(i, j - i));
    // A segment followed only by slashes is last, so in "a/b/" the last is b.
    const bool last = path.find_first_not_of('/', j) == std::string_view::npos;
    if (may_be_lossy(segment) && (last_too || !last)) {
      std::string folder = out;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      std::optional<std::string> found;
      bool several = false;
      const EachName each = [&](std::string_view raw) {
        if (several || (raw != segment && text::utf8_lossy(raw) != segment)) return;
        if (!found)
          found.emplace(raw);
        else if (*found != raw)  // a name listed twice is still one entry
          several = true;
      };
      auto listed = list(folder, each);
      if (!listed) return err(std::move(listed).error());
      // Matches count only when the lister answers Listed::names; any other answer leaves the
      // segment as given.
      if (*listed == Listed::names) {
        if (several) return err(ambiguous(segment, folder));
        if (found) segment = std::move(*found);
      }
    }
    out += segment;
    // For "a/" the loop appends "a/", then meets an empty final segment and returns "a/".
    if (j == path.size()) return out;
    out += '/';
    i = j + 1;
  }
}

}  // namespace common::lossy
