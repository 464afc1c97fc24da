// Request bodies, queries and path segments from untrusted clients: every input must give a value or a
// refusal, never a crash, and anything read back must survive being written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "panel-server/bodies.hpp"
#include "panel-server/http_body.hpp"
#include "panel-server/records.hpp"

using namespace panel_server;

namespace {

template <class Body>
void body(std::string_view text) {
  auto r = read_body<Body>(text);
  if (!r) {
    (void)r.error().display();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto selector = static_cast<unsigned char>(all[0]);
  const std::string_view text = all.substr(1);
  switch (selector % 13) {
    case 0: body<EnterBody>(text); break;
    case 1: body<BreadcrumbBody>(text); break;
    case 2: body<DeleteBody>(text); break;
    case 3: body<RenameBody>(text); break;
    case 4: body<TransferBody>(text); break;
    case 5: body<OpenViewerBody>(text); break;
    case 6: body<SortBody>(text); break;
    case 7: {
      auto r = read_body<ConnectToBody>(text);
      if (r) {
        // What was read writes out and reads back to the same record.
        std::string out;
        write_json(out, r->connection);
        auto again = read_connection_text(out);
        if (!again || !(*again == r->connection)) __builtin_trap();
        auto stored = connection_from_value(connection_to_value(r->connection));
        if (!stored || !(*stored == r->connection)) __builtin_trap();
      }
      break;
    }
    case 8: {
      auto q = read_query<FileQuery>(text);
      (void)q;
      break;
    }
    case 9: {
      (void)parse_u32_segment(text);
      (void)parse_u64_segment(text);
      (void)parse_side_segment(text);
      (void)side_from_str(percent_decode(text));
      break;
    }
    case 10: (void)http::is_json_content_type(text); break;
    case 12: {
      // A Content-Encoding value up to the first newline, then a body in two pieces: the codings stay
      // bounded in number and the decoded body never passes its limit.
      const auto nl = text.find('\n');
      if (nl == std::string_view::npos) break;
      auto collector = http::BodyCollector::make(text.substr(0, nl), 1 << 16);
      if (!collector) break;
      const auto body = text.substr(nl + 1);
      const auto half = body.size() / 2;
      if (collector->push(body.substr(0, half)) == http::DecodeStatus::Ok &&
          collector->push(body.substr(half)) == http::DecodeStatus::Ok &&
          collector->finish() == http::DecodeStatus::Ok && collector->body().size() > (1 << 16))
        __builtin_trap();
      break;
    }
    case 11: {
      ApiFileEntry e{std::string(text), std::string(text), false, std::nullopt, std::string(text)};
      (void)to_json_text(e);
      (void)dump_compact(to_value(e));
      break;
    }
  }
  return 0;
}
