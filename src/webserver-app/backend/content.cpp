#include "webserver-app/console_backend.hpp"

#include <atomic>
#include <functional>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "panel-server/range.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/remote/checked_read.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace rpc = fm_core::rpc;
using common::Result;
using common::Task;
using namespace detail;

namespace {

// A file's stamp as the page carries it between reading a file and saving it: opaque to the page, compared
// here as text, so whatever a provider's stamp tells takes part.
std::string stamp_text(const rpc::FileStamp& s) {
  // A weak tag is the same version as its strong form (see FileStamp).
  const std::string_view tag = std::string_view(s.tag).starts_with("W/") ? std::string_view(s.tag).substr(2) : s.tag;
  return fmt::format("{}-{}-{}-{}-{}-{}", s.size, s.modified_ns, s.device, s.inode, s.changed_ns, tag);
}

// The stamp of `path` as text; none where the provider tells none or cannot now.
Task<std::optional<std::string>> stamp_of(const rpc::FileSystemHandle& provider, std::string path) {
  auto* ranged = dynamic_cast<rpc::RangedRead*>(provider.get());
  if (!ranged) co_return std::nullopt;
  auto stamping = ranged->file_stamp(std::move(path));
  auto stamp = co_await std::move(stamping);
  if (!stamp) co_return std::nullopt;
  co_return stamp_text(*stamp);
}

// The text of a file for the viewer and the editor.
Task<TextResult<ApiFileContent>> read_text(Target t, std::string path) {
  // A file over the text limit is answered as binary without being read, and no more than one byte past
  // the limit is ever read (a device or a growing file may report a size of 0).
  // A remote file is read to its size plus one byte: a server that sends more than it listed sent a
  // changed file, and one whose body never ends is never read past that. The byte past the size is
  // checked here, against this size: the range read checks only its own stamp, taken after it, so a file
  // that grew in between comes cut at the length asked for and would pass there.
  std::optional<Result<std::string>> bounded;
  if (auto* ranged = dynamic_cast<rpc::RangedRead*>(t.provider.get())) {
    auto size = co_await ranged->file_size(t.path);
    if (size && *size > kTextLimit) co_return ApiFileContent{std::move(path), "", true};
    const bool sized_remote = size && *size > 0 && !dynamic_cast<virtualfs::local_rpc::LocalFileSystemRpc*>(ranged);
    if (size) bounded = co_await ranged->read_range(t.path, 0, (sized_remote ? *size : kTextLimit) + 1);
    if (sized_remote && *bounded && (*bounded)->size() > *size)
      co_return common::err(std::string(virtualfs::remote::kChangedWhileRead));
  }
  if (!bounded) bounded = co_await t.provider->read_file(std::move(t.path), nullptr);
  auto data = std::move(*bounded);
  if (!data) co_return common::err(data.error().display());
  if (data->size() > kTextLimit || !common::text::is_valid_utf8(*data))
    co_return ApiFileContent{std::move(path), "", true};
  co_return ApiFileContent{std::move(path), std::move(*data), false};
}

}  // namespace

Task<TextResult<ApiFileContent>> ConsoleBackend::read_file(PanelSide side, std::string path) {
  auto target = target_of(*panel(side), path);
  if (!target) co_return common::err(std::move(target).error());
  auto t = std::move(*target);
  // Taken before the read: a file that changes during it then shows as changed when it is saved.
  auto stamping = stamp_of(t.provider, t.path);
  auto stamp = co_await std::move(stamping);
  auto reading = read_text(std::move(t), std::move(path));
  auto content = co_await std::move(reading);
  if (content) content->stamp = std::move(stamp);
  co_return content;
}

namespace {

// A range up to this long of a remote file is read into memory on the provider's session.
constexpr std::uint64_t kSessionRangeLimit = 1 << 20;

// A provider's stream as a reply body. The first piece of a remote file is taken before the reply is
// chosen, so a transfer that fails at once still answers with the route's error.
class ProviderBody final : public panel_server::http::BodySource {
 public:
  ProviderBody(rpc::ByteStreamHandle stream, std::optional<std::string> first, bool to_end)
      : stream_(std::move(stream)), first_(std::move(first)), to_end_(to_end) {}

  Task<common::TextResult<std::string>> next() override {
    if (first_) {
      auto piece = std::move(*first_);
      first_.reset();
      co_return piece;
    }
    auto step = stream_->next();
    auto piece = co_await std::move(step);
    if (!piece) co_return common::err(piece.error().display());
    co_return std::move(*piece);
  }
  Task<common::TextResult<std::vector<std::string>>> next_pieces() override {
    if (first_) {
      std::vector<std::string> out;
      out.push_back(std::move(*first_));
      first_.reset();
      co_return out;
    }
    auto step = stream_->next_pieces();
    auto pieces = co_await std::move(step);
    if (!pieces) co_return common::err(pieces.error().display());
    co_return std::move(*pieces);
  }
  int file_descriptor() const override { return first_ ? -1 : stream_->native_fd(); }
  std::uint64_t file_offset() const override { return stream_->native_offset(); }
  // A stream read to the file's end is asked for its end, which a remote stream checks against the
  // transfer's own outcome and the file's size and time; one that stops before the end, and a local file
  // sent from its descriptor, ask whether the file is still the one opened.
  Task<common::TextResult<void>> finish() override {
    if (to_end_ && stream_->native_fd() < 0) {
      auto step = stream_->next_pieces();
      auto rest = co_await std::move(step);
      if (!rest) co_return common::err(rest.error().display());
      if (!rest->empty()) co_return common::err("file changed while streaming");
      co_return common::TextResult<void>{};
    }
    auto asking = stream_->unchanged();
    auto same = co_await std::move(asking);
    if (!same) co_return common::err(same.error().display());
    co_return common::TextResult<void>{};
  }

 private:
  rpc::ByteStreamHandle stream_;
  std::optional<std::string> first_;
  bool to_end_;
};

// Reads an upload's body to its end without writing it anywhere.
Task<void> drain(std::shared_ptr<panel_server::http::UploadBody> body) {
  auto reading = [body] { return body->pump([](std::string_view) { return true; }); };
  (void)co_await common::run_blocking(std::move(reading), common::blocking_failure::text);
}

}  // namespace

Task<TextResult<panel_server::StreamData>> ConsoleBackend::stream_file(PanelSide side, std::string path,
                                                                       std::optional<std::string> range) {
  auto target = target_of(*panel(side), path);
  if (!target) co_return common::err(std::move(target).error());
  auto& t = *target;
  const std::string too_large = "file too large to stream (100 MB max)";
  std::optional<Result<std::string>> bounded;
  // Where the provider knows sizes, the limit is checked before reading and a Range reads only its slice.
  // A size it cannot tell leaves the file to be read whole below.
  if (auto* ranged = dynamic_cast<rpc::RangedRead*>(t.provider.get())) {
    const bool remote = t.provider->connection_id().has_value();
    std::optional<rpc::SizedStream> sized;
    if (range) {
      auto sizing = ranged->file_size(t.path);
      auto size = co_await std::move(sizing);
      if (size) sized = rpc::SizedStream{*size, rpc::ByteStreamHandle()};
    } else {
      // The whole file: a remote provider learns the size from the transfer it starts for the stream.
      auto opening = ranged->open_sized_stream(t.path, kStreamLimit);
      auto opened = co_await std::move(opening);
      if (opened) sized = std::move(*opened);
    }
    if (sized) {
      const std::uint64_t size = sized->size;
      if (size > kStreamLimit) co_return common::err(too_large);
      std::uint64_t first = 0, length = size;
      if (range) {
        const auto wanted = panel_server::parse_byte_range(*range, size);
        if (!wanted) co_return panel_server::StreamData{.bytes = "", .offset = 0, .total = size};
        first = wanted->first;
        length = wanted->last - wanted->first + 1;
        // A size of 0 may be a device that says nothing: it is read below, up to the limit. A short range of
        // a remote file is read below too, on the panel's own session rather than a transfer of its own.
        if (size > 0 && (!remote || length > kSessionRangeLimit)) {
          auto opening = ranged->open_stream(t.path, first);
          sized->stream = co_await std::move(opening);
        }
      }
      // The bytes go out as they are read, never held whole.
      auto& opened = sized->stream;
      if (!opened) co_return common::err(opened.error().display());
      if (*opened) {
        std::optional<std::string> head;
        if ((*opened)->native_fd() < 0 && length > 0) {
          auto step = (*opened)->next();
          auto piece = co_await std::move(step);
          if (!piece) co_return common::err(piece.error().display());
          if (piece->empty()) co_return common::err("file changed while streaming");
          head = std::move(*piece);
        }
        auto body = std::make_shared<ProviderBody>(std::move(*opened), std::move(head), first + length == size);
        co_return panel_server::StreamData{"", first, size, std::move(body), length};
      }
      if (range) {
        // A remote provider reads a slice between two stamps (remote::CheckedReads).
        auto reading = ranged->read_range(t.path, first, length);
        auto part = co_await std::move(reading);
        if (!part) co_return common::err(part.error().display());
        co_return panel_server::StreamData{.bytes = std::move(*part), .offset = first, .total = size};
      }
      auto reading = ranged->read_range(t.path, 0, kStreamLimit + 1);
      bounded = co_await std::move(reading);
    }
  }
  if (!bounded) bounded = co_await t.provider->read_file(std::move(t.path), nullptr);
  auto data = std::move(*bounded);
  if (!data) co_return common::err(data.error().display());
  if (data->size() > kStreamLimit) co_return common::err(too_large);
  const auto total = static_cast<std::uint64_t>(data->size());
  co_return panel_server::StreamData{.bytes = std::move(*data), .offset = 0, .total = total};
}

Task<TextResult<ApiSaved>> ConsoleBackend::write_file(PanelSide side, std::string path, std::string content,
                                                      std::optional<std::string> stamp) {
  auto p = panel(side);
  auto target = target_of(*p, path, true);
  if (!target) co_return common::err(std::move(target).error());
  auto& t = *target;
  std::function<bool(const rpc::FileStamp&)> unchanged;
  if (stamp) unchanged = [sent = *stamp](const rpc::FileStamp& now) { return stamp_text(now) == sent; };
  ApiSaved saved;
  if (auto* local = dynamic_cast<virtualfs::local_rpc::LocalFileSystemRpc*>(t.provider.get())) {
    // Compared in the pool step that writes, just before the new content takes the file's place.
    auto saving = local->save_file(std::move(t.path), std::move(content), std::move(unchanged));
    auto written = co_await std::move(saving);
    if (!written) co_return common::err(written.error().display());
    if (!*written) co_return ApiSaved{.stamp = "", .changed = true};
    saved.stamp = stamp_text(**written);
  } else {
    // A server renames no file on a condition: its stamp is read on the provider's session just before the write.
    if (unchanged) {
      auto stamping = stamp_of(t.provider, t.path);
      auto now = co_await std::move(stamping);
      if (now != stamp) co_return ApiSaved{.stamp = "", .changed = true};
    }
    auto writing = t.provider->write_file(t.path, std::move(content), std::nullopt, nullptr);
    auto written = co_await std::move(writing);
    if (!written) co_return common::err(written.error().display());
    auto stamping = stamp_of(t.provider, t.path);
    auto now = co_await std::move(stamping);
    saved.stamp = now.value_or("");
  }
  (void)co_await p->list_active();
  co_return saved;
}

Task<TextResult<void>> ConsoleBackend::upload_file(PanelSide side, std::string path, std::string data) {
  auto p = panel(side);
  auto t = target_of(*p, path, true);
  if (!t) co_return common::err(std::move(t).error());
  auto written = co_await t->provider->write_file(std::move(t->path), std::move(data), std::nullopt, nullptr);
  if (!written) co_return common::err(written.error().display());
  (void)co_await p->list_active();
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::upload_body(PanelSide side, std::string path,
                                                   std::shared_ptr<panel_server::http::UploadBody> body) {
  auto p = panel(side);
  auto target = target_of(*p, path, true);
  if (!target) {
    // The body is still read, so its own refusals answer first as ever.
    co_await drain(body);
    co_return common::err(std::move(target).error());
  }
  auto& t = *target;
  auto* local = dynamic_cast<virtualfs::local_rpc::LocalFileSystemRpc*>(t.provider.get());
  if (!local) {
    // Remote folders take the body as it arrives, in constant memory.
    auto streaming = upload_streamed(t.provider, t.path, body);
    auto streamed = co_await std::move(streaming);
    if (streamed) {
      if (!*streamed) co_return common::err(streamed->error().display());
      (void)co_await p->list_active();
      co_return ok();
    }
    auto gathered = PanelBackend::upload_body(side, std::move(path), std::move(body));
    co_return co_await std::move(gathered);
  }
  // On disk the body goes straight into the temporary file that replaces the target at its end.
  auto pumped = std::make_shared<std::atomic<bool>>(false);
  auto feed = [body, pumped](const virtualfs::local_rpc::LocalFileSystemRpc::PieceWriter& write) {
    pumped->store(true);
    return body->pump([&write](std::string_view piece) { return write(piece) == 0; });
  };
  auto writing = local->write_fed(std::move(t.path), std::move(feed));
  auto written = co_await std::move(writing);
  // Failed before the first byte: the body is still read, so its own refusals answer first as ever.
  if (!pumped->load()) co_await drain(body);
  if (!written) co_return common::err(written.error().display());
  (void)co_await p->list_active();
  co_return ok();
}

}  // namespace varnolt_webserver
