# One way to build a file's bytes into a program: kelvora_embed() at configure time, and this same
# file run as a script (cmake -P) at build time to write the C++ source.
#
# kelvora_embed(<target> <input file> <header> <function>) adds to the target a source that defines
# `std::string_view kelvora::<function>()`, declared in <header>, answering the file's bytes exactly
# as stored. The source is written again whenever the file changes.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(READ "${INPUT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line (CMake's expressions have no repeat counts).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  get_filename_component(source_name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source_name} at build time.
#include \"${HEADER}\"

namespace kelvora {

namespace {

constexpr unsigned char Bytes[] = {
    ${bytes}
};

} // namespace

std::string_view ${FUNCTION}() {
    return {reinterpret_cast<const char*>(Bytes), sizeof Bytes};
}

} // namespace kelvora
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(KELVORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kelvora_embed target input header function)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DHEADER=${header} -DFUNCTION=${function}
            -P ${KELVORA_EMBED_SCRIPT}
    DEPENDS ${input} ${KELVORA_EMBED_SCRIPT}
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
