#pragma once
// A saved remote connection: request text, stored settings value and reply text.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/saved_connection.hpp"
#include "panel-server/json_reader.hpp"

namespace panel_server {

using ApiConnection = common::SavedConnection;

// Read from request text at the reader's place (object or array form); failures carry their position.
json::Read<ApiConnection> read_connection(json::Reader& reader);
// A whole request body holding one connection.
json::Read<ApiConnection> read_connection_text(std::string_view text);

// Read from a stored settings value; failures carry no position.
common::TextResult<ApiConnection> connection_from_value(const nlohmann::json& value);
// A stored list: every element must read, else the whole list fails.
common::TextResult<std::vector<ApiConnection>> connections_from_value(const nlohmann::json& value);

// The limits of a connection's texts, in bytes: a file path, and any other field.
inline constexpr std::size_t kConnectionPathLimit = 4096;
inline constexpr std::size_t kConnectionFieldLimit = 4096;
// Every text field free of NUL and other control characters (C0, DEL, C1) and within its limit; else a
// text naming the first field that is not.
common::TextResult<> check_connection_fields(const ApiConnection& c);

// The stored form: all 18 keys, absent optionals as null (keys sorted by the value type).
nlohmann::json connection_to_value(const ApiConnection& c);

// The reply form: compact, all 18 keys in declared order, absent optionals as null.
void write_json(std::string& out, const ApiConnection& c);
void write_json(std::string& out, const std::vector<ApiConnection>& list);
std::string to_json_text(const std::vector<ApiConnection>& list);

// For the settings store's typed get/set (a failed read throws, which the store turns into "no value").
void to_json(nlohmann::json& j, const ApiConnection& c);
void from_json(const nlohmann::json& j, ApiConnection& c);

}  // namespace panel_server

// The record lives in common, where argument-dependent lookup would not find the two above.
template <>
struct nlohmann::adl_serializer<common::SavedConnection> {
  static void to_json(nlohmann::json& j, const common::SavedConnection& c) { panel_server::to_json(j, c); }
  static void from_json(const nlohmann::json& j, common::SavedConnection& c) { panel_server::from_json(j, c); }
};
