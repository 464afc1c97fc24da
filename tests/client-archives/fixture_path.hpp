#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace archive_fixtures {

inline std::filesystem::path dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "archives";
}

inline std::string read(const std::string& name) {
  std::ifstream in(dir() / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace archive_fixtures
