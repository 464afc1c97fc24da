// The archive provider end to end: listing a zip of 10,000 members (load, scan and listing, as on first
// entry) and reading one member of an already loaded archive. BM_UnzipList times `unzip -l` on the same
// file for comparison with the listing.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/runtime.hpp"
#include "virtualfs/archive/archive_rpc.hpp"

namespace {
namespace rpc = fm_core::rpc;
namespace arc = virtualfs::archive_rpc;
using common::Result;
using common::Task;

// Member count. It also goes into the 16-bit entry counts of the end record, so it must stay below
// 65,536. The listing benchmark expects exactly this many root entries.
constexpr int kMembers = 10000;

// Appends v as two little-endian bytes. With put32 below, put32(s, 0x12345678) appends 78 56 34
// 12, the byte order of zip fields.
void put16(std::string& s, unsigned v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8)); }
void put32(std::string& s, unsigned long v) { put16(s, v & 0xFFFF), put16(s, (v >> 16) & 0xFFFF); }

// A Deflate zip of kMembers small text files, built directly (no writer of the program is involved).
const std::string& big_zip() {
  // Built once on first call and shared by every benchmark. Callers touch it before their timed
  // loop so the build stays out of the measurement.
  static const std::string zip = [] {
    std::string out, central;
    for (int i = 0; i < kMembers; ++i) {
      // Member i is named "file<i>.txt" at the archive root; 42 gives "file42.txt". These are the
      // paths the read benchmarks ask for.
      const std::string name = "file" + std::to_string(i) + ".txt";
      std::string data;
      for (int k = 0; k < 20; ++k) data += "member " + std::to_string(i) + " line " + std::to_string(k) + "\n";
      // compressBound sizes the buffer so that one deflate call with Z_FINISH holds all the
      // output. The buffer is then cut down to total_out.
      uLongf clen = compressBound(data.size());
      std::string comp(clen, '\0');
      z_stream zs{};
      // A negative window-bits value makes zlib write raw Deflate, with no wrapper header or
      // checksum of its own. That is the form a zip member holds, and the CRC is computed
      // separately below.
      deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      zs.next_in = reinterpret_cast<Bytef*>(data.data());
      zs.avail_in = data.size();
      zs.next_out = reinterpret_cast<Bytef*>(comp.data());
      zs.avail_out = clen;
      deflate(&zs, Z_FINISH);
      comp.resize(zs.total_out);
      deflateEnd(&zs);
      const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
      // Taken before the header is appended, because the central record must point at where this
      // member's local header starts.
      const auto offset = out.size();
      put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, 8), put16(out, 0x6000), put16(out, 0x5A86);
      put32(out, crc), put32(out, comp.size()), put32(out, data.size()), put16(out, name.size()), put16(out, 0);
      out += name;
      out += comp;
      // The central record repeats the method, time, date, CRC and sizes from the local header, so
      // the two stay in agreement.
      put32(central, 0x02014b50), put16(central, 0x031E), put16(central, 20), put16(central, 0), put16(central, 8);
      put16(central, 0x6000), put16(central, 0x5A86), put32(central, crc), put32(central, comp.size());
      put32(central, data.size()), put16(central, name.size()), put16(central, 0), put16(central, 0);
      // The last field is the local header's offset. The one before it puts a Unix regular-file
      // mode 0644 in the upper 16 bits of the external attributes.
      put16(central, 0), put16(central, 0), put32(central, 0100644ul << 16), put32(central, offset);
      central += name;
    }
    // The central directory follows all member data, and its start and size go into the end
    // record.
    const auto cd_offset = out.size();
    out += central;
    // End record: one disk, kMembers entries on this disk and in total, then the directory's size
    // and offset, and an empty comment.
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, kMembers), put16(out, kMembers);
    put32(out, central.size()), put32(out, cd_offset), put16(out, 0);
    return out;
  }();
  return zip;
}

// A parent file system that needs no disk. read_file returns the whole zip for any path, and the
// other operations succeed without doing anything.
class MemoryParent : public rpc::FileSystemRpc {
 public:
  Task<Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string) override {
    co_return std::vector<rpc::RemoteFileEntry>{};
  }
  Task<Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return Result<void>{};
  }
  Task<Result<void>> delete_entries(std::vector<std::string>) override { co_return Result<void>{}; }
  Task<Result<void>> rename_entry(std::string, std::string) override { co_return Result<void>{}; }
  Task<Result<rpc::Bytes>> read_file(std::string, rpc::ProgressCallback) override { co_return big_zip(); }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string&) const override { return {}; }
};

void BM_ListZip10k(benchmark::State& state) {
  auto parent = std::make_shared<MemoryParent>();
  (void)big_zip();
  for (auto _ : state) {
    auto p = arc::make_archive_provider("/big.zip", parent);  // a fresh mount: read, scan and list
    auto r = common::runtime::run_sync(p->list_dir("/"));
    // Every member lies at the root, so a complete listing has exactly kMembers entries.
    if (!r || r->size() != kMembers) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListZip10k)->Unit(benchmark::kMillisecond);

void BM_ListZip10kLoaded(benchmark::State& state) {
  auto p = arc::make_archive_provider("/big.zip", std::make_shared<MemoryParent>());
  (void)common::runtime::run_sync(p->list_dir("/"));
  // The listing above already loaded and scanned the archive, so the loop times only listing a
  // loaded provider.
  for (auto _ : state) {
    auto r = common::runtime::run_sync(p->list_dir("/"));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListZip10kLoaded)->Unit(benchmark::kMillisecond);

void BM_ReadMemberLoaded(benchmark::State& state) {
  auto p = arc::make_archive_provider("/big.zip", std::make_shared<MemoryParent>());
  (void)common::runtime::run_sync(p->list_dir("/"));
  // Arg 9999 gives "/file9999.txt", the last member written.
  const std::string path = "/file" + std::to_string(state.range(0)) + ".txt";
  for (auto _ : state) {
    auto r = common::runtime::run_sync(p->read_file(path, nullptr));
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}
// The first member and the last one (every local header before it is checked on the way).
BENCHMARK(BM_ReadMemberLoaded)->Arg(0)->Arg(kMembers - 1)->Unit(benchmark::kMicrosecond);

// The lookup alone, as it runs on the blocking pool (no thread hop).
void BM_ReadMemberLookup(benchmark::State& state) {
  const std::string path = "/file" + std::to_string(state.range(0)) + ".txt";
  (void)big_zip();
  for (auto _ : state) {
    // Reads straight from the in-memory bytes, with no provider and no coroutine run.
    auto r = arc::read_file_from_archive_memory(big_zip(), path, false);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadMemberLookup)->Arg(0)->Arg(kMembers - 1)->Unit(benchmark::kMicrosecond);

void BM_UnzipList(benchmark::State& state) {
  char path[] = "/tmp/archive-bench-XXXXXX";
  // mkstemp fills in the X's with a unique suffix and creates the file. Only its name is needed,
  // so the descriptor is closed.
  const int fd = ::mkstemp(path);
  if (fd < 0) return state.SkipWithError("no temporary file");
  ::close(fd);
  { std::ofstream(path, std::ios::binary) << big_zip(); }
  // The ofstream above is a temporary destroyed at the end of its braces, so the zip is flushed
  // and closed before unzip reads it.
  const std::string cmd = std::string("unzip -l ") + path + " > /dev/null";
  for (auto _ : state) {
    // Any non-zero exit status marks the run as failed, including the case where unzip is not
    // found. Output goes to /dev/null so terminal writes are not timed.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip -l failed");
  }
  ::unlink(path);
}
BENCHMARK(BM_UnzipList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
