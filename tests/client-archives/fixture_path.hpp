#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace archive_fixtures {

inline std::filesystem::path dir() {
  // Not __FILE__: a compiler cache may rewrite it to a path relative to the build folder.
  return std::filesystem::path(VARNOLT_TESTS_DIR) / "fixtures" / "archives";
}

inline std::string read(const std::string& name) {
  std::ifstream in(dir() / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace archive_fixtures
