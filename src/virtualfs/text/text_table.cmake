# The interface texts are data (locales/*.json); the generator turns them into a C++ source of the virtualfs
# library when the build is configured, and again whenever a locale file or the generator changes. Not a build
# command: a command that makes a source holds back every source of its target (and of all that link it) until
# it has run, and ninja starts it only after every compiler run written before it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_text_dir ${CMAKE_SOURCE_DIR}/src/virtualfs/text)
file(GLOB _text_locales CONFIGURE_DEPENDS ${_text_dir}/locales/*.json)
set(_text_rows ${CMAKE_BINARY_DIR}/generated/virtualfs/text_rows.cpp)
# The generator rewrites the source only when its text changes, so configuring again compiles nothing anew.
execute_process(COMMAND ${Python3_EXECUTABLE} ${_text_dir}/gen_text_table.py ${_text_dir}/locales ${_text_rows}
                RESULT_VARIABLE _text_status)
if(NOT _text_status EQUAL 0)
  message(FATAL_ERROR "The interface text table could not be generated from ${_text_dir}/locales")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_text_dir}/gen_text_table.py ${_text_locales})
# A table of data: compiled on its own, not in a batch with the library's code.
target_sources(virtualfs PRIVATE ${_text_rows})
set_source_files_properties(${_text_rows} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
