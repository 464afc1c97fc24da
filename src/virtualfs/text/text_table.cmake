# The interface texts are data (locales/*.json); the generator turns them into a C++ source of the virtualfs library.
# It is a library of its own, depending on nothing: a command that makes a source of a target waits for every
# library that target links, and every source of the target waits for that command, so in virtualfs itself
# the whole library (and all that depends on it) would start compiling only once `functions` is linked.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_text_dir ${CMAKE_SOURCE_DIR}/src/virtualfs/text)
file(GLOB _text_locales CONFIGURE_DEPENDS ${_text_dir}/locales/*.json)
set(_text_rows ${CMAKE_BINARY_DIR}/generated/virtualfs/text_rows.cpp)
add_custom_command(
  OUTPUT ${_text_rows}
  COMMAND Python3::Interpreter ${_text_dir}/gen_text_table.py ${_text_dir}/locales ${_text_rows}
  DEPENDS ${_text_dir}/gen_text_table.py ${_text_locales}
  COMMENT "Generating the interface text table"
  VERBATIM)
add_library(virtualfs_text STATIC ${_text_rows})
target_include_directories(virtualfs_text PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(virtualfs PUBLIC virtualfs_text)
