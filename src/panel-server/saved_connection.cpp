/*
 * Converts saved connection records between three forms: request text read field by field through
 * json::Reader, stored settings values held as nlohmann::json, and compact reply text. The kFields
 * order gives every field an index from 0 to 17. text_field and opt_text_field map an index to a
 * member, and the port, use_tunnel and tunnel_port indices (3, 10, 12) are handled by explicit
 * cases in each reader. Both output forms come from one templated builder, so they carry the same
 * keys. check_connection_fields then applies length and control-character limits to a record that
 * has already been read.
 */
#include "panel-server/saved_connection.hpp"

#include <array>
#include <stdexcept>

#include "common/request_path.hpp"
#include "common/text.hpp"
#include "panel-server/records.hpp"

namespace panel_server {
namespace {

using json::FieldSpec;

// The position of each entry is the index that the switches below, stored_field, read_connection
// and the array form all use, so reordering it breaks every one of them. The first five are
// required.
constexpr std::array<FieldSpec, 18> kFields{{
    {"name", true},
    {"protocol", true},
    {"host", true},
    {"port", true},
    {"user", true},
    {"pass", false},
    {"auth_type", false},
    {"key_path", false},
    {"passphrase", false},
    {"remote_path", false},
    {"use_tunnel", false},
    {"tunnel_host", false},
    {"tunnel_port", false},
    {"tunnel_user", false},
    {"tunnel_auth_type", false},
    {"tunnel_pass", false},
    {"tunnel_key_path", false},
    {"tunnel_passphrase", false},
}};
constexpr std::string_view kStructName = "struct ApiConnection";
// The 18 in this text must match kFields.size().
constexpr std::string_view kLengthExpected = "struct ApiConnection with 18 elements";

// Field i as a pointer into the record, by kind.
std::string* text_field(ApiConnection& c, std::size_t i) {
  // Indices 3, 10 and 12 are not texts and yield null here and in opt_text_field; callers test
  // both lookups before reaching the numbered cases.
  switch (i) {
    case 0: return &c.name;
    case 1: return &c.protocol;
    case 2: return &c.host;
    case 4: return &c.user;
    default: return nullptr;
  }
}
std::optional<std::string>* opt_text_field(ApiConnection& c, std::size_t i) {
  switch (i) {
    case 5: return &c.pass;
    case 6: return &c.auth_type;
    case 7: return &c.key_path;
    case 8: return &c.passphrase;
    case 9: return &c.remote_path;
    case 11: return &c.tunnel_host;
    case 13: return &c.tunnel_user;
    case 14: return &c.tunnel_auth_type;
    case 15: return &c.tunnel_pass;
    case 16: return &c.tunnel_key_path;
    case 17: return &c.tunnel_passphrase;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------- stored values

std::string describe(const nlohmann::json& v) {
  // Gives the found value's type or value for the wording of read errors.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return json::describe_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return json::describe_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return json::describe_signed(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return json::describe_float(v.get<double>());
    case nlohmann::json::value_t::string: return json::describe_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown";
  }
}

common::TextResult<> stored_text(const nlohmann::json& v, std::string& out) {
  // On failure, out is left as it was.
  if (!v.is_string()) return common::err(json::invalid_type(describe(v), "a string"));
  out = v.get<std::string>();
  return {};
}

common::TextResult<std::uint16_t> stored_u16(const nlohmann::json& v) {
  // Non-negative integers are accepted whether nlohmann holds them as signed or unsigned. For
  // example, 70000 fails as an invalid value, -1 also fails as an invalid value, and 22.5 or "22"
  // fail as an invalid type.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    if (u > 65535) return common::err(json::invalid_value(json::describe_unsigned(u), "u16"));
    return static_cast<std::uint16_t>(u);
  }
  if (v.is_number_integer()) return common::err(json::invalid_value(describe(v), "u16"));
  return common::err(json::invalid_type(describe(v), "u16"));
}

// Checks run as required text, then optional text, then index 3, then index 10. Every other index
// reaching the end is taken as 12, which holds because callers pass only indices below
// kFields.size(). Required fields reject null, while optional ones take null as absent.
common::TextResult<> stored_field(const nlohmann::json& v, ApiConnection& c, std::size_t i) {
  if (auto* t = text_field(c, i)) return stored_text(v, *t);
  if (auto* o = opt_text_field(c, i)) {
    if (v.is_null()) {
      o->reset();
      return {};
    }
    std::string s;
    if (auto r = stored_text(v, s); !r) return r;
    *o = std::move(s);
    return {};
  }
  if (i == 3) {
    auto p = stored_u16(v);
    if (!p) return common::err(std::move(p).error());
    c.port = *p;
    return {};
  }
  if (i == 10) {
    if (v.is_null()) {
      c.use_tunnel.reset();
      return {};
    }
    if (!v.is_boolean()) return common::err(json::invalid_type(describe(v), "a boolean"));
    c.use_tunnel = v.get<bool>();
    return {};
  }
  // 12: tunnel_port
  if (v.is_null()) {
    c.tunnel_port.reset();
    return {};
  }
  auto p = stored_u16(v);
  if (!p) return common::err(std::move(p).error());
  c.tunnel_port = *p;
  return {};
}

// ---------------------------------------------------------------- one builder for both written forms

template <class J>
J build(const ApiConnection& c) {
  // Every string goes through utf8_lossy on the way out, and an absent optional becomes a JSON
  // null.
  auto text = [](const std::string& s) { return J(common::text::utf8_lossy(s)); };
  auto opt = [&](const std::optional<std::string>& s) { return s ? text(*s) : J(nullptr); };
  // The keys are set in declared order, and ordered_json keeps that order in the reply, while
  // plain nlohmann::json stores its object keys sorted.
  J j = J::object();
  j["name"] = text(c.name);
  j["protocol"] = text(c.protocol);
  j["host"] = text(c.host);
  j["port"] = c.port;
  j["user"] = text(c.user);
  j["pass"] = opt(c.pass);
  j["auth_type"] = opt(c.auth_type);
  j["key_path"] = opt(c.key_path);
  j["passphrase"] = opt(c.passphrase);
  j["remote_path"] = opt(c.remote_path);
  j["use_tunnel"] = c.use_tunnel ? J(*c.use_tunnel) : J(nullptr);
  j["tunnel_host"] = opt(c.tunnel_host);
  j["tunnel_port"] = c.tunnel_port ? J(*c.tunnel_port) : J(nullptr);
  j["tunnel_user"] = opt(c.tunnel_user);
  j["tunnel_auth_type"] = opt(c.tunnel_auth_type);
  j["tunnel_pass"] = opt(c.tunnel_pass);
  j["tunnel_key_path"] = opt(c.tunnel_key_path);
  j["tunnel_passphrase"] = opt(c.tunnel_passphrase);
  return j;
}

// key_path, remote_path and tunnel_key_path take the path limit; every other text takes the field
// limit.
bool is_path_field(std::size_t i) { return i == 7 || i == 9 || i == 16; }

// C0 controls, DEL, and the C1 controls as UTF-8 writes them (C2 80 to C2 9F).
bool holds_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // A C2 byte is judged by the byte after it, so a C2 at the very end is not counted.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

common::TextResult<> check_connection_fields(const ApiConnection& connection) {
  // The copy is needed because the field lookups take a non-const record.
  ApiConnection c = connection;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string* text = text_field(c, i);
    // A present optional is checked through its value; an absent optional and the non-text fields
    // leave text null and are skipped.
    if (auto* o = opt_text_field(c, i); o && *o) text = &**o;
    if (!text) continue;
    const std::string field(kFields[i].name);
    const std::size_t limit = is_path_field(i) ? kConnectionPathLimit : kConnectionFieldLimit;
    if (text->size() > limit)
      return common::err("the field `" + field + "` is longer than " + std::to_string(limit) + " bytes");
    // NUL is below 0x20, so this also refuses it.
    if (holds_control(*text)) return common::err("the field `" + field + "` holds a control character");
  }
  // The remote path's level check runs only after every field has passed the length and control
  // tests.
  if (c.remote_path) return common::path::check_levels(*c.remote_path);
  return {};
}

json::Read<ApiConnection> read_connection(json::Reader& reader) {
  ApiConnection c;
  // read_struct calls this once per field it meets, with the field's index into kFields.
  auto field = [&](std::size_t i) -> json::Read<void> {
    if (auto* t = text_field(c, i)) {
      auto s = reader.read_string();
      if (!s) return common::err(std::move(s).error());
      *t = std::move(s).value();
      return {};
    }
    if (i == 3 || i == 12) {
      // For tunnel_port a null clears it; otherwise it is read with the same 65535 bound as port.
      if (i == 12) {
        auto null = reader.read_null();
        if (!null) return common::err(std::move(null).error());
        if (*null) {
          c.tunnel_port.reset();
          return {};
        }
      }
      auto n = reader.read_unsigned(65535, "u16");
      if (!n) return common::err(std::move(n).error());
      if (i == 3) {
        c.port = static_cast<std::uint16_t>(*n);
      } else {
        c.tunnel_port = static_cast<std::uint16_t>(*n);
      }
      return {};
    }
    auto null = reader.read_null();
    if (!null) return common::err(std::move(null).error());
    if (i == 10) {
      if (*null) {
        c.use_tunnel.reset();
        return {};
      }
      auto b = reader.read_bool();
      if (!b) return common::err(std::move(b).error());
      c.use_tunnel = *b;
      return {};
    }
    // Every index left here is an optional text, so o is never null.
    auto* o = opt_text_field(c, i);
    if (*null) {
      o->reset();
      return {};
    }
    auto s = reader.read_string();
    if (!s) return common::err(std::move(s).error());
    *o = std::move(s).value();
    return {};
  };
  auto st = reader.read_struct(kStructName, kFields, field);
  if (!st) return common::err(std::move(st).error());
  return c;
}

json::Read<ApiConnection> read_connection_text(std::string_view text) {
  return json::read_document<ApiConnection>(text, [](json::Reader& r) { return read_connection(r); });
}

common::TextResult<ApiConnection> connection_from_value(const nlohmann::json& value) {
  ApiConnection c;
  if (value.is_object()) {
    // seen records which fields were read, for the required check below; a key not in kFields
    // matches no entry and is passed over.
    std::array<bool, kFields.size()> seen{};
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].name != key) continue;
        if (seen[i]) return common::err(json::duplicate_field(kFields[i].name));
        seen[i] = true;
        if (auto r = stored_field(v, c, i); !r) return common::err(std::move(r).error());
        break;
      }
    }
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (kFields[i].required && !seen[i]) return common::err(json::missing_field(kFields[i].name));
    return c;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    // The array form reads by position and needs at least the five required fields. With 20
    // elements, the first 18 are read and then the length error is returned.
    if (n < 5) return common::err(json::invalid_length(n, kLengthExpected));
    for (std::size_t i = 0; i < n && i < kFields.size(); ++i)
      if (auto r = stored_field(value[i], c, i); !r) return common::err(std::move(r).error());
    if (n > kFields.size()) return common::err(json::invalid_length(n, "fewer elements in array"));
    return c;
  }
  return common::err(json::invalid_type(describe(value), kStructName));
}

common::TextResult<std::vector<ApiConnection>> connections_from_value(const nlohmann::json& value) {
  // The first element that fails to read fails the whole list, and its error is returned.
  if (!value.is_array()) return common::err(json::invalid_type(describe(value), "a sequence"));
  std::vector<ApiConnection> out;
  out.reserve(value.size());
  for (const auto& el : value) {
    auto c = connection_from_value(el);
    if (!c) return common::err(std::move(c).error());
    out.push_back(std::move(c).value());
  }
  return out;
}

nlohmann::json connection_to_value(const ApiConnection& c) { return build<nlohmann::json>(c); }

void write_json(std::string& out, const ApiConnection& c) { out += dump_compact(build<nlohmann::ordered_json>(c)); }

void write_json(std::string& out, const std::vector<ApiConnection>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_json(out, list[i]);
  }
  out += ']';
}

std::string to_json_text(const std::vector<ApiConnection>& list) {
  std::string out;
  write_json(out, list);
  return out;
}

void to_json(nlohmann::json& j, const ApiConnection& c) { j = connection_to_value(c); }

void from_json(const nlohmann::json& j, ApiConnection& c) {
  // c is assigned only after a successful read, so a failed read leaves it untouched.
  auto r = connection_from_value(j);
  // The settings store's typed read reports a thrown failure as "no value".
  if (!r) throw std::invalid_argument(r.error());
  c = std::move(r).value();
}

}  // namespace panel_server
