/*
 * Handles the routes that change or read a panel's entries: delete, mkdir, rename, file read,
 * write, ranged streaming, upload, viewer and native open, copy and move. Each handler refuses
 * early in a fixed order: first the side from the path, then the JSON body or query, then the path
 * or name checks. Only after that does it build an ApiCmd that carries a reply sender.
 * `round_trip` or `void_command` then sends the command and awaits the backend's answer, and
 * `answer` turns a successful reply into a response through a lambda. A file's stamp travels in
 * `kStampHeader`: a read hands it out, and a write sends it back so the backend can report that
 * the file changed on disk in between.
 */
#include "panel-server/routes/handlers.hpp"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include "common/text.hpp"
#include "panel-server/media.hpp"
#include "panel-server/range.hpp"
#include "panel-server/routes/support.hpp"

namespace panel_server::routes {

namespace bhttp = boost::beast::http;

// Where the file routes carry a file's stamp: the text read gets it, and a save answers with the new one.
constexpr std::string_view kStampHeader = "X-Varnolt-Stamp";
// The text of the 409 that write_file answers when the backend reports `changed`.
constexpr std::string_view kChangedOnDisk = "The file changed since it was read; nothing was written";

Task<Response> delete_entries(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  // Each refusal is returned as the answer; nothing is sent to the backend.
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<DeleteBody>(req);
  if (!body) co_return std::move(body).error();
  // The paths are checked before they are moved into the command, so a refused path never reaches
  // the backend.
  if (auto r = refuse_paths(body->paths)) co_return std::move(*r);
  // Captures `side` and `body` by reference; void_command calls this with the reply sender it
  // creates. Delete, mkdir, rename and transfer all pass `kPanelMoved`.
  auto make = [&](Reply<void> r) {
    return ApiCmd::Delete{*side, std::move(body->paths), std::move(r), std::move(body->levels)};
  };
  co_return co_await void_command(req, st, make, kPanelMoved);
}

Task<Response> mkdir(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<MkdirBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_name(body->name)) co_return std::move(*r);
  auto make = [&](Reply<void> r) {
    return ApiCmd::Mkdir{*side, std::move(body->name), std::move(r), std::move(body->levels)};
  };
  co_return co_await void_command(req, st, make, kPanelMoved);
}

Task<Response> rename_entry(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<RenameBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_path(body->old_path)) co_return std::move(*r);
  if (auto r = refuse_name(body->new_name)) co_return std::move(*r);
  auto make = [&](Reply<void> r) {
    return ApiCmd::Rename{*side, std::move(body->old_path), std::move(body->new_name), std::move(r),
                          std::move(body->levels)};
  };
  co_return co_await void_command(req, st, make, kPanelMoved);
}

Task<Response> read_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto q = query<FileQuery>(req);
  if (!q) co_return std::move(q).error();
  if (auto r = refuse_path(q->path)) co_return std::move(*r);
  // `tx` travels inside the command to the backend, and `rx` is what round_trip awaits.
  auto [tx, rx] = reply_channel<ApiFileContent>();
  ApiCmd cmd{ApiCmd::ReadFile{*side, std::move(q->path), std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  // The stamp header is set only when the backend returned a stamp; the content itself goes out as
  // JSON.
  co_return answer(reply, [](const ApiFileContent& v) {
    auto r = http::json_response(200, to_json_text(v));
    if (v.stamp) r.set(kStampHeader, *v.stamp);
    return r;
  });
}

Task<Response> write_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<WriteFileBody>(req);
  if (!body) co_return std::move(body).error();
  // write_file and upload_file pass `true` as refuse_path's second argument; the reading routes
  // pass nothing.
  if (auto r = refuse_path(body->path, true)) co_return std::move(*r);
  auto [tx, rx] = reply_channel<ApiSaved>();
  ApiCmd cmd{
      ApiCmd::WriteFile{*side, std::move(body->path), std::move(body->content), std::move(tx), std::move(body->stamp)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply, [](const ApiSaved& v) {
    // A stamp mismatch answers 409 even though the round trip itself succeeded.
    if (v.changed) return http::error_object(409, kChangedOnDisk);
    auto r = http::ok_object();
    // An empty new stamp leaves the header out.
    if (!v.stamp.empty()) r.set(kStampHeader, v.stamp);
    return r;
  });
}

Task<Response> stream_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto q = query<FileQuery>(req);
  if (!q) co_return std::move(q).error();
  if (auto r = refuse_path(q->path)) co_return std::move(*r);
  // The media type is taken from the path before the path is moved into the command.
  const std::string media(media_content_type(q->path));
  std::optional<std::string> range;
  // A Range header that is not a visible header value is ignored, and the request is then served
  // as a whole-file 200.
  if (auto it = req.headers().find(bhttp::field::range);
      it != req.headers().end() && is_visible_header_value(it->value()))
    range.emplace(it->value());
  auto [tx, rx] = reply_channel<StreamData>();
  ApiCmd cmd{ApiCmd::StreamFile{*side, std::move(q->path), range, std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  auto success = [&](StreamData& data) {
    // `len` is the whole file's size, used in every Content-Range below.
    const auto len = data.total;
    Response r;
    if (data.source) {
      // The backend resolved the range itself; the bytes follow as the client takes them.
      if (!range) {
        // Without a range, the whole stream is answered with 200.
        r = Response{bhttp::status::ok, 11};
      } else if (auto br = parse_byte_range(*range, len);
                 br && br->first == data.offset && br->last - br->first + 1 == data.length) {
        r = Response{bhttp::status::partial_content, 11};
        r.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", br->first, br->last, len));
      } else {
        return http::error_object(500, "file changed while streaming");
      }
      // The bytes are streamed by the request; `r` carries only status and headers.
      req.stream_reply(std::move(data.source), data.length);
    } else if (!range) {
      r = Response{bhttp::status::ok, 11};
      // The backend read the file into memory, and it goes out whole.
      r.body() = std::move(data.bytes);
    } else if (auto br = parse_byte_range(*range, len)) {
      // The backend read at least the asked range; a file that changed size in between may fall short.
      const auto end = data.offset + data.bytes.size();
      if (br->first < data.offset || br->last >= end) return http::error_object(500, "file changed while streaming");
      r = Response{bhttp::status::partial_content, 11};
      r.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", br->first, br->last, len));
      r.body() = data.bytes.substr(br->first - data.offset, br->last - br->first + 1);
    } else {
      r = Response{bhttp::status::range_not_satisfiable, 11};
      r.set(bhttp::field::content_range, fmt::format("bytes */{}", len));
      return r;
    }
    // Only the 200 and 206 answers reach these two headers.
    r.set(bhttp::field::content_type, media);
    r.set(bhttp::field::accept_ranges, "bytes");
    return r;
  };
  co_return answer(reply, success);
}

Task<Response> upload_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto q = query<UploadQuery>(req);
  if (!q) co_return std::move(q).error();
  if (auto r = refuse_path(q->path, true)) co_return std::move(*r);
  // The body is read while the backend writes it, so an upload costs a few pieces of memory whatever its
  // size or encoding; the body's own refusals still come before the write's answer.
  auto body = req.start_upload();
  if (!body) co_return std::move(body).error();
  auto [tx, rx] = reply_channel<void>();
  ApiCmd cmd{ApiCmd::UploadFile{*side, std::move(q->path), {}, std::move(tx), std::move(*body)}};
  auto cmd_tx = st.cmd_tx;
  // If the command queue is closed, nothing is fed, `reply` stays empty, and ok_answer builds the
  // answer from that empty reply.
  const bool queued = co_await cmd_tx.send(std::move(cmd));
  std::optional<TextResult<void>> reply;
  if (queued) {
    // The body is fed while the backend consumes it, and only then is the backend's result
    // awaited.
    co_await req.feed_upload();
    reply = co_await rx.recv();
  }
  // A refusal found while finishing the body takes precedence over the backend's answer.
  if (auto refused = req.finish_upload()) co_return std::move(*refused);
  co_return ok_answer(reply);
}

Task<Response> open_viewer(Request& req, const ApiState& st) {
  auto body = co_await json_body<OpenViewerBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->path)) co_return std::move(*r);
  // The side is checked here as raw text after percent-decoding, rather than through typed_side.
  // It must be exactly "left" or "right".
  const std::string side = percent_decode(req.params().at(0));
  if (side != "left" && side != "right") co_return http::error_object(400, "bad side");
  // A missing mode means "view"; only "view" and "edit" are accepted.
  std::string mode = body->mode.value_or("view");
  if (mode != "view" && mode != "edit") co_return http::error_object(400, "bad mode " + common::text::quoted(mode));
  // Unlike the other routes, this one checks the path only after the side and mode.
  if (auto r = refuse_path(body->path)) co_return std::move(*r);
  // This server's own hub (the process-wide notifier holds the same one in the app).
  if (st.registry)
    Notifier(st.registry).viewer_opened(side, body->path, mode);
  else if (auto n = notifier())
    n->viewer_opened(side, body->path, mode);
  co_return http::ok_object();
}

Task<Response> open_native(Request& req, const ApiState& st) {
  auto body = co_await json_body<OpenNativeBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->path)) co_return std::move(*r);
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  if (auto r = refuse_path(body->path)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return ApiCmd::OpenNative{*side, std::move(body->path), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

// The source side comes from the body and the destination side from the path. Both sides' levels
// are passed through unchanged.
template <class Kind>
Task<Response> transfer(Request& req, const ApiState& st) {
  auto dst = typed_side(req);
  if (!dst) co_return std::move(dst).error();
  auto body = co_await json_body<TransferBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_paths(body->paths)) co_return std::move(*r);
  auto make = [&](Reply<void> r) {
    return Kind{body->src_side,
                *dst,
                std::move(body->paths),
                std::move(r),
                std::move(body->dst_levels),
                std::move(body->src_levels)};
  };
  co_return co_await void_command(req, st, make, kPanelMoved);
}

// Explicit instantiations for the two kinds registered in routes.cpp.
template Task<Response> transfer<ApiCmd::Copy>(Request&, const ApiState&);
template Task<Response> transfer<ApiCmd::MoveEntries>(Request&, const ApiState&);

}  // namespace panel_server::routes
