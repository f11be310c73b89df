# Writes the bytes of INPUT into OUTPUT as the C++ body of kelvora::NeskoIncResource(), so the PHP
# library travels inside the program exactly as stored.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line (CMake's expressions have no repeat counts).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from NeskoInc.php at build time.
#include \"symcon/PhpLibrary.h\"

namespace kelvora {

namespace {

constexpr unsigned char NeskoIncBytes[] = {
    ${bytes}
};

} // namespace

std::string_view NeskoIncResource() {
    return {reinterpret_cast<const char*>(NeskoIncBytes), sizeof NeskoIncBytes};
}

} // namespace kelvora
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
