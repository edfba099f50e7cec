# cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed.cmake
# Writes the bytes of INPUT as velmor::app::kNativeCatalogData (see i18n.cpp).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from src/app/catalog.json; edit that file instead.
#include <cstddef>

namespace velmor::app {
extern const unsigned char kNativeCatalogData[];
extern const std::size_t kNativeCatalogSize;
const unsigned char kNativeCatalogData[] = {
${_bytes}
};
const std::size_t kNativeCatalogSize = ${_size};
}  // namespace velmor::app
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
