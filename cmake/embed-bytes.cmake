# Writes a C++ source that defines the bytes of INPUT as
#   const std::uint8_t NAMESPACE::NAME[] and const std::size_t NAMESPACE::NAMEBytes
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DNAME=symbol -P embed-bytes.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <cstdint>

namespace ${NAMESPACE} {
extern const std::uint8_t ${NAME}[];
extern const std::size_t ${NAME}Bytes;
alignas(8) const std::uint8_t ${NAME}[] = {
    ${bytes}};
const std::size_t ${NAME}Bytes = ${size};
}  // namespace ${NAMESPACE}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
