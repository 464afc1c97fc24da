/*
 * Keeps a hive as a tree of keys in memory and writes it as JSON text. Names are stored as
 * written, next to a case-folded copy that every lookup compares. Sub-keys stay sorted by that
 * folded copy and are found by binary search, while values stay in the order first set and are
 * found by a linear scan. Every change runs under the mutex and ends in commit_locked, which
 * writes the whole file and undoes the change in memory if the write fails. Loading builds a fresh
 * set of roots and swaps it in only when the whole text checks out.
 */
#include "host-platform/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/text.hpp"
#include "platform/dirs.hpp"
#include "platform/part_file.hpp"

namespace platform::registry {

// The name as written is what read_key returns; `folded` is what every lookup compares.
struct RegistryHive::Key {
  std::string name;
  std::string folded;
  std::vector<std::unique_ptr<Key>> keys;  // sorted by `folded`
  std::vector<RawValue> values;
  std::vector<std::string> value_folded;  // parallel to `values`
};

namespace {
using Key = RegistryHive::Key;
using common::fail_errno;

// Simple case folding per code point, so that names match as the system matches them.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves `i` past one code point and sets `c` negative on a malformed sequence, so bad
    // bytes become U+FFFD rather than stopping the loop.
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    common::text::append_utf8(out, static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  // The empty path gives no components, so find stops at the root; "a\\" gives {"a", ""}, and the
  // empty part matches no key because key names are never empty.
  if (path.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = path.find('\\', start);
    parts.push_back(path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

auto key_position(const Key& parent, const std::string& folded) {
  // Binary search over children sorted by folded name; this gives the place where a key is found
  // and also where a new one is inserted.
  return std::lower_bound(parent.keys.begin(), parent.keys.end(), folded,
                          [](const std::unique_ptr<Key>& k, const std::string& f) { return k->folded < f; });
}

Key* child(const Key& parent, std::string_view name) {
  const auto f = fold(name);
  auto it = key_position(parent, f);
  return it != parent.keys.end() && (*it)->folded == f ? it->get() : nullptr;
}

// The key at `path` below `root`; nullptr when any component (an empty one included) is missing.
Key* find(Key* root, std::string_view path, std::size_t* depth = nullptr) {
  Key* k = root;
  std::size_t d = 0;
  for (auto part : split_path(path)) {
    if (!(k = child(*k, part))) return nullptr;
    ++d;
  }
  if (depth) *depth = d;
  return k;
}

bool valid_key_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameBytes && name.find('\\') == std::string_view::npos &&
         common::text::is_valid_utf8(name);
}

// Does not check for an existing key of the same folded name; every caller calls child() first.
Key* add_child(Key& parent, std::string_view name) {
  auto k = std::make_unique<Key>();
  k->name = std::string(name);
  k->folded = fold(name);
  auto it = key_position(parent, k->folded);
  return parent.keys.insert(it, std::move(k))->get();
}

std::size_t value_index(const Key& k, std::string_view name) {
  const auto f = fold(name);
  // Returns values.size() when no value matches; callers compare against that.
  for (std::size_t i = 0; i < k.values.size(); ++i)
    if (k.value_folded[i] == f) return i;
  return k.values.size();
}

// ---- file form: {"format":"varnolt-registry 1","roots":{"HKLM":KEY,...}}
// KEY = {"name":"...","keys":[KEY...],"values":[{"name":"...","type":N,"data":"hex"}]}

constexpr std::string_view kFormat = "varnolt-registry 1";

nlohmann::json key_to_json(const Key& k) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& c : k.keys) keys.push_back(key_to_json(*c));
  nlohmann::json values = nlohmann::json::array();
  // Each byte becomes two lowercase hex digits, high nibble first, e.g. 0xA7 gives "a7";
  // hex_to_bytes accepts only this lowercase form.
  static constexpr char hex[] = "0123456789abcdef";
  for (const auto& v : k.values) {
    std::string data;
    data.reserve(v.data.size() * 2);
    for (auto b : v.data) {
      data += hex[b >> 4];
      data += hex[b & 15];
    }
    values.push_back({{"name", v.name}, {"type", v.type}, {"data", std::move(data)}});
  }
  return {{"name", k.name}, {"keys", std::move(keys)}, {"values", std::move(values)}};
}

bool hex_to_bytes(const std::string& s, std::vector<std::uint8_t>& out) {
  // An odd length cannot be whole bytes. "0aff" gives {0x0a, 0xff}; "0A" fails because uppercase
  // is refused.
  if (s.size() % 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.resize(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Rebuilds a key from its file form; false on anything the registry itself would not hold.
bool key_from_json(const nlohmann::json& j, Key& k, std::size_t depth) {
  // Roots are read at depth 0, so a key n levels down is checked at depth n, the same count
  // create_key limits.
  if (depth > kMaxDepth || !j.is_object()) return false;
  const auto keys = j.find("keys");
  const auto values = j.find("values");
  if (keys == j.end() || !keys->is_array() || values == j.end() || !values->is_array()) return false;
  for (const auto& cj : *keys) {
    if (!cj.is_object()) return false;
    const auto name = cj.find("name");
    if (name == cj.end() || !name->is_string() || !valid_key_name(name->get_ref<const std::string&>())) return false;
    const auto& n = name->get_ref<const std::string&>();
    // A folded-name clash, such as "Foo" beside "foo", makes the whole load fail rather than
    // merging the two keys.
    if (child(k, n)) return false;  // two keys of one name
    if (!key_from_json(cj, *add_child(k, n), depth + 1)) return false;
  }
  for (const auto& vj : *values) {
    if (!vj.is_object()) return false;
    const auto name = vj.find("name"), type = vj.find("type"), data = vj.find("data");
    if (name == vj.end() || !name->is_string() || type == vj.end() || !type->is_number_unsigned() || data == vj.end() ||
        !data->is_string())
      return false;
    const auto& n = name->get_ref<const std::string&>();
    // A duplicate value name under case folding is refused, the same as a duplicate key.
    if (n.size() > kMaxValueNameBytes || value_index(k, n) != k.values.size()) return false;
    const auto t = type->get<std::uint64_t>();
    // Types are stored as 32 bits; a larger number fails instead of being cut short.
    if (t > 0xFFFFFFFFu) return false;
    RawValue v{n, static_cast<std::uint32_t>(t), {}};
    if (!hex_to_bytes(data->get_ref<const std::string&>(), v.data)) return false;
    k.value_folded.push_back(fold(n));
    k.values.push_back(std::move(v));
  }
  return true;
}

// The parser recurses per nesting level; refuse texts nested deeper than a valid hive can be first.
bool nesting_within(std::string_view text, std::size_t limit) {
  // Brackets inside string literals do not count, and an escaped quote does not end the string. A
  // stray closer at depth 0 is ignored, so a text that is not JSON is left for the parser to
  // reject.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::array<std::unique_ptr<Key>, 5> empty_roots() {
  std::array<std::unique_ptr<Key>, 5> r;
  for (auto& k : r) k = std::make_unique<Key>();
  return r;
}

bool parse_roots(std::string_view text, std::array<std::unique_ptr<Key>, 5>& out) {
  // Each key level is an object inside an array: two JSON levels, plus the outer ones.
  if (!nesting_within(text, 2 * kMaxDepth + 8)) return false;
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto format = j.find("format");
  const auto roots = j.find("roots");
  if (format == j.end() || *format != kFormat || roots == j.end() || !roots->is_object()) return false;
  // Everything is built into `fresh`, so any failure below leaves `out` as it was. A root missing
  // from the text stays empty.
  auto fresh = empty_roots();
  for (const auto& [name, kj] : roots->items()) {
    const auto it = std::find(kRootNames.begin(), kRootNames.end(), name);
    // A root name outside kRootNames makes the whole text invalid.
    if (it == kRootNames.end()) return false;
    if (!key_from_json(kj, *fresh[static_cast<std::size_t>(it - kRootNames.begin())], 0)) return false;
  }
  out = std::move(fresh);
  return true;
}

}  // namespace

// saved_ starts as the empty hive's text, so an undo always has a text to rebuild from.
RegistryHive::RegistryHive() : roots_(empty_roots()) { saved_ = serialize(); }

RegistryHive::RegistryHive(std::filesystem::path file) : roots_(empty_roots()), file_(std::move(file)) {
  std::ifstream in(*file_, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that cannot be opened leaves the hive empty with no backup. A file that opens but
    // does not parse also leaves the roots empty, because parse_roots does not touch them on
    // failure, and marks the bad file for copying before the first write.
    backup_pending_ = !parse_roots(ss.str(), roots_);
  }
  saved_ = serialize();
}

RegistryHive::~RegistryHive() = default;

std::string RegistryHive::serialize() const {
  nlohmann::json roots = nlohmann::json::object();
  for (std::size_t i = 0; i < roots_.size(); ++i) roots[std::string(kRootNames[i])] = key_to_json(*roots_[i]);
  nlohmann::json j = {{"format", kFormat}, {"roots", std::move(roots)}};
  // With the replace handler, names holding invalid UTF-8 are written with U+FFFD instead of
  // making dump throw.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RegistryHive::load_text(std::string_view text) {
  std::lock_guard lk(m_);
  return parse_roots(text, roots_);
}

common::Result<void> RegistryHive::commit_locked() {
  std::string text = serialize();
  // A hive that lives only in memory just records the new text as its undo point.
  if (!file_) {
    saved_ = std::move(text);
    return {};
  }
  const auto folder = file_->parent_path();
  if (!folder.empty()) {
    struct stat st {};
    // Only when the folder is missing: its ancestors are made with default modes, then the folder
    // itself with 0700. Errors here are ignored, and the write below reports them.
    if (::stat(folder.c_str(), &st) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(folder.parent_path(), ec);
      ::mkdir(folder.c_str(), 0700);
    }
  }
  if (backup_pending_) {
    std::error_code ec;
    // The copy is retried on each commit until it succeeds, so the bad file is never replaced
    // before it has been copied.
    std::filesystem::copy_file(*file_, std::filesystem::path(*file_).concat(".bak"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) backup_pending_ = false;
  }
  if (const int e = write_file_atomically(file_->string(), text, 0600); e != 0) {
    // Undo the change in memory: what the caller sees stays what is on disk.
    parse_roots(saved_, roots_);
    return fail_errno(e);
  }
  saved_ = std::move(text);
  return {};
}

common::Result<KeyContents> RegistryHive::read_key(Root root, std::string_view subkey) const {
  std::lock_guard lk(m_);
  const Key* k = find(roots_[static_cast<std::size_t>(root)].get(), subkey);
  if (!k) return fail_errno(ENOENT);
  KeyContents out;
  out.keys.reserve(k->keys.size());
  // Names and values are copied while the lock is held, so the result does not change when the
  // hive changes later.
  for (const auto& c : k->keys) out.keys.push_back(c->name);
  out.values = k->values;
  return out;
}

common::Result<void> RegistryHive::open_key(Root root, std::string_view subkey) const {
  std::lock_guard lk(m_);
  if (!find(roots_[static_cast<std::size_t>(root)].get(), subkey)) return fail_errno(ENOENT);
  return {};
}

common::Result<void> RegistryHive::set_value(Root root, std::string_view subkey, std::string_view name,
                                             std::uint32_t type, std::vector<std::uint8_t> data) {
  std::lock_guard lk(m_);
  Key* k = find(roots_[static_cast<std::size_t>(root)].get(), subkey);
  if (!k) return fail_errno(ENOENT);
  if (name.size() > kMaxValueNameBytes || !common::text::is_valid_utf8(name)) return fail_errno(EINVAL);
  const auto i = value_index(*k, name);
  // An existing value keeps its position and its written name; only its type and data change.
  if (i < k->values.size()) {
    k->values[i].type = type;
    k->values[i].data = std::move(data);
  } else {
    k->values.push_back({std::string(name), type, std::move(data)});
    k->value_folded.push_back(fold(name));
  }
  return commit_locked();
}

common::Result<void> RegistryHive::create_key(Root root, std::string_view parent, std::string_view name) {
  std::lock_guard lk(m_);
  std::size_t depth = 0;
  Key* k = find(roots_[static_cast<std::size_t>(root)].get(), parent, &depth);
  if (!k) return fail_errno(ENOENT);
  const auto parts = split_path(name);
  // Every component is checked before anything is added, so an invalid part leaves the tree as it
  // was.
  for (auto part : parts)
    if (!valid_key_name(part)) return fail_errno(EINVAL);
  // Example: a parent at depth 510 with name "a\\b\\c" gives 513, which is over 512, so EINVAL.
  if (depth + parts.size() > kMaxDepth) return fail_errno(EINVAL);
  bool changed = false;
  for (auto part : parts) {
    Key* c = child(*k, part);
    if (!c) {
      c = add_child(*k, part);
      changed = true;
    }
    k = c;
  }
  // When every key already existed there is no write.
  return changed ? commit_locked() : common::Result<void>{};
}

common::Result<void> RegistryHive::delete_key(Root root, std::string_view parent, std::string_view name) {
  std::lock_guard lk(m_);
  if (name.empty()) return fail_errno(EINVAL);
  Key* p = find(roots_[static_cast<std::size_t>(root)].get(), parent);
  if (!p) return fail_errno(ENOENT);
  // A name with "\" deletes the last key of that chain.
  const auto cut = name.rfind('\\');
  if (cut != std::string_view::npos) {
    // Example: name "a\\b" looks up "a" below the parent and deletes "b" from it. A trailing "\\"
    // leaves an empty name, which gives EINVAL.
    p = find(p, name.substr(0, cut));
    name = name.substr(cut + 1);
    if (!p) return fail_errno(ENOENT);
    if (name.empty()) return fail_errno(EINVAL);
  }
  const auto f = fold(name);
  auto it = key_position(*p, f);
  if (it == p->keys.end() || (*it)->folded != f) return fail_errno(ENOENT);
  // Only sub-keys block deletion; a key's values go with it.
  if (!(*it)->keys.empty()) return fail_errno(ENOTEMPTY);
  p->keys.erase(it);
  return commit_locked();
}

common::Result<void> RegistryHive::delete_value(Root root, std::string_view subkey, std::string_view name) {
  std::lock_guard lk(m_);
  Key* k = find(roots_[static_cast<std::size_t>(root)].get(), subkey);
  if (!k) return fail_errno(ENOENT);
  const auto i = value_index(*k, name);
  if (i == k->values.size()) return fail_errno(ENOENT);
  // `values` and `value_folded` are erased at the same index to keep them parallel.
  k->values.erase(k->values.begin() + static_cast<std::ptrdiff_t>(i));
  k->value_folded.erase(k->value_folded.begin() + static_cast<std::ptrdiff_t>(i));
  return commit_locked();
}

std::filesystem::path user_hive_path() {
  const auto base = platform::config_dir();
  // Without a config folder the path is relative to the current directory.
  return (base ? std::filesystem::path(*base) : std::filesystem::path(".")) / "varnolt" / "registry.json";
}

RegistryHive& user_hive() {
  // A function-local static, built on the first call; C++ makes that start-up safe across threads.
  static RegistryHive hive(user_hive_path());
  return hive;
}

}  // namespace platform::registry
