# The interface texts are data (locales/*.json); the generator turns them into a C++ source of the virtualfs library.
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
target_sources(virtualfs PRIVATE ${_text_rows})
