// posix-rename@openssh.com, written on the SFTP channel by hand.
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_string(std::string& out, std::string_view v) {
  put_u32(out, static_cast<std::uint32_t>(v.size()));
  out.append(v);
}
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

constexpr unsigned char kFxpExtended = 200;
constexpr unsigned char kFxpStatus = 101;
constexpr unsigned long kFxOpUnsupported = 8;

}  // namespace

// The library of this build knows no extended requests: this one request is written on the SFTP channel
// and its answer read from it directly. Nothing else is outstanding on the channel then (every request
// of this session waits for its answer), so the next packet is this request's answer; an answer of
// another shape means the channel cannot be trusted any more and the session is dropped.
TextResult<> SftpSession::posix_rename(const std::string& raw_from, const std::string& raw_to, bool& unsupported) {
  unsupported = false;
  const auto reached = reach_both(*this, parts_->sftp, parts_->watch, raw_from, raw_to);
  if (!reached) return fail(reached.error());
  const auto& [from, to] = *reached;
  auto* channel = libssh2_sftp_get_channel(parts_->sftp);
  const std::uint32_t id = 0x7F000000u | (parts_->raw_requests++ & 0xFFFFFF);
  std::string body;
  body.push_back(static_cast<char>(kFxpExtended));
  put_u32(body, id);
  put_string(body, "posix-rename@openssh.com");
  put_string(body, from);
  put_string(body, to);
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(body.size()));
  packet += body;
  for (std::string_view left = packet; !left.empty();) {
    const auto n = libssh2_channel_write(channel, left.data(), left.size());
    if (n < 0) return fail(error_text());
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto read_exactly = [&](std::size_t count) -> TextResult<std::string> {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const auto n = libssh2_channel_read(channel, out.data() + got, count - got);
      if (n < 0) return fail(error_text());
      if (n == 0) {
        parts_->broken = true;
        return fail("[Session(" + std::to_string(LIBSSH2_ERROR_CHANNEL_CLOSED) + ")] the SFTP channel closed");
      }
      got += static_cast<std::size_t>(n);
    }
    return out;
  };
  auto head = read_exactly(4);
  if (!head) return fail(head.error());
  const auto length = get_u32(*head, 0);
  const auto out_of_step = [&] {
    parts_->broken = true;
    return fail("[Session(" + std::to_string(LIBSSH2_ERROR_SFTP_PROTOCOL) + ")] an answer out of step");
  };
  if (length < 9 || length > 65536) return out_of_step();
  auto reply = read_exactly(length);
  if (!reply) return fail(reply.error());
  if (static_cast<unsigned char>((*reply)[0]) != kFxpStatus || get_u32(*reply, 1) != id) return out_of_step();
  answered();
  const auto status = get_u32(*reply, 5);
  if (status == 0) return ok();
  parts_->status = status;
  if (status == kFxOpUnsupported) unsupported = true;
  return fail("[SFTP(" + std::to_string(status) + ")] " + std::string(sftp_status_message(status)));
}

}  // namespace zandrel_functions::fs_sftp
