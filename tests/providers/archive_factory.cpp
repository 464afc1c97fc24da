// The archive provider over a tar, a zip and a zip nested in a tar, each built here from the seed and
// served by an in-memory parent. The archive provider is read-only and lists by name alone.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "providers/provider_conformance.hpp"
#include "virtualfs/archive/archive_rpc.hpp"

namespace providers_test {
namespace {

namespace rpc = fm_core::rpc;
using common::Result;
using common::Task;

// In-memory parent for the archive provider. Only read_file serves content, looked up by the exact
// absolute path key in `files`. A missing key fails with the same text the local provider uses for
// a missing file. list_dir returns an empty listing, and the other calls succeed without changing
// anything.
class MemoryParent : public rpc::FileSystemRpc {
 public:
  std::map<std::string, std::string> files;
  Task<Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string) override {
    co_return std::vector<rpc::RemoteFileEntry>{};
  }
  Task<Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return Result<void>{};
  }
  Task<Result<void>> delete_entries(std::vector<std::string>) override { co_return Result<void>{}; }
  Task<Result<void>> rename_entry(std::string, std::string) override { co_return Result<void>{}; }
  Task<Result<rpc::Bytes>> read_file(std::string path, rpc::ProgressCallback) override {
    auto it = files.find(path);
    if (it == files.end()) co_return common::fail(common::AppError::io("No such file or directory (os error 2)"));
    co_return it->second;
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string&) const override { return {}; }
};

// A ustar archive: one 512-byte header per entry, data padded to 512.
std::string make_tar(const Seed& seed) {
  // Each field sits at its fixed ustar offset: name 0, mode 100, uid 108, gid 116, size 124, mtime
  // 136, checksum 148, type 156 ('5' folder, '0' file), magic and version 257. A folder is
  // recognised by a trailing "/" and gets size 0 and no data blocks.
  std::string out;
  for (const auto& [name, data] : seed) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    const bool dir = name.ends_with('/');
    std::snprintf(h + 100, 8, "%07o", dir ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(dir ? 0 : data.size()));
    std::snprintf(h + 136, 12, "%011o", 1600000000);
    h[156] = dir ? '5' : '0';
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is summed with its own eight bytes set to spaces. It is then written as six
    // octal digits and a NUL, leaving the eighth byte a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (!dir) {
      out += data;
      // Pads data to the next 512 boundary. For example, 5 bytes gets (512-5)%512 = 507 zeros,
      // while 512 bytes gets (512-0)%512 = 0.
      out.append((512 - data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks end the archive.
  out.append(1024, '\0');
  return out;
}

// Little-endian writers: put32 emits its low 16 bits first. For example, 0x04034b50 becomes bytes
// 50 4B 03 04.
void put16(std::string& s, unsigned v) { s.push_back(char(v & 0xFF)), s.push_back(char((v >> 8) & 0xFF)); }
void put32(std::string& s, unsigned long v) { put16(s, v & 0xFFFF), put16(s, (v >> 16) & 0xFFFF); }

// A zip of stored members.
std::string make_zip(const Seed& seed) {
  // Each member gets a local header followed by its name and data in `out`. Its central-directory
  // record is collected separately in `central` and appended after all members.
  std::string out, central;
  for (const auto& [name, data] : seed) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const auto offset = out.size();
    put32(out, 0x04034b50), put16(out, 10), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x5221);
    // Members are stored without compression (method 0), so the compressed and uncompressed sizes
    // are both data.size().
    put32(out, crc), put32(out, data.size()), put32(out, data.size()), put16(out, name.size()), put16(out, 0);
    out += name + data;
    put32(central, 0x02014b50), put16(central, 0x031E), put16(central, 10), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0x5221), put32(central, crc), put32(central, data.size());
    put32(central, data.size()), put16(central, name.size()), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0);
    // The external attributes carry the Unix mode in their high 16 bits: a folder type with 0755,
    // or a regular file with 0644. `offset` points the record back at its local header.
    put32(central, (name.ends_with('/') ? 040755ul : 0100644ul) << 16), put32(central, offset);
    central += name;
  }
  // `at` is where the central directory starts. The end record written below needs it, along with
  // the directory's size and the entry count (given twice).
  const auto at = out.size();
  out += central;
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, seed.size()), put16(out, seed.size());
  put32(out, central.size()), put32(out, at), put16(out, 0);
  return out;
}

// No cleanup is needed, since everything lives in memory and is freed with the handle.
Instance serve(const std::string& name, std::string bytes) {
  auto parent = std::make_shared<MemoryParent>();
  parent->files["/" + name] = std::move(bytes);
  return {virtualfs::archive_rpc::make_archive_provider("/" + name, parent), "/", nullptr};
}

Instance nested(const Seed& seed) {
  // The outer tar holds the folder "in/" and the inner zip. The inner provider's parent is the
  // outer archive provider, so every read of the zip goes through tar extraction.
  auto outer = serve("outer.tar", make_tar({{"in/", ""}, {"in/inner.zip", make_zip(seed)}}));
  return {virtualfs::archive_rpc::make_archive_provider("/in/inner.zip", outer.fs), "/", nullptr};
}

const std::string kArchiveMissing = "File not found in archive: /missing.txt";
// Read-only, has ranged reads, and its listings are not folders-first.
constexpr Abilities kArchive{false, true, false};

// Registration runs during static initialisation and appends to factories().
const RegisterFactory tar_archive({"ArchiveTar", kArchive, kArchiveMissing, std::nullopt,
                                   [](const Seed& s) { return serve("a.tar", make_tar(s)); }, slash_child});
const RegisterFactory zip_archive({"ArchiveZip", kArchive, kArchiveMissing, std::nullopt,
                                   [](const Seed& s) { return serve("a.zip", make_zip(s)); }, slash_child});
const RegisterFactory nested_archive({"ArchiveNested", kArchive, kArchiveMissing, std::nullopt, nested, slash_child});

}  // namespace
}  // namespace providers_test
