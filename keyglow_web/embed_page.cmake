# Writes OUTPUT, a C++ file that holds the FILES (paths under BASE, split by |) as page_assets(): each file's
# bytes as an array, so no text in them can end a literal early.
string(REPLACE "|" ";" FILES "${FILES}")
set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")
set(arrays "")
set(entries "")
set(index 0)
foreach(file ${FILES})
    file(RELATIVE_PATH name ${BASE} ${file})
    get_filename_component(extension ${file} LAST_EXT)
    string(SUBSTRING "${extension}" 1 -1 extension)
    if(NOT DEFINED types_${extension})
        message(FATAL_ERROR "embed_page: no content type for ${name}")
    endif()
    set(path "/${name}")
    if(name STREQUAL "index.html")
        set(path "/")
    endif()
    file(READ ${file} bytes HEX)
    string(LENGTH "${bytes}" hex_length)
    math(EXPR length "${hex_length} / 2")
    string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${bytes}")
    string(APPEND arrays "const char file_${index}[] = {${bytes}};\n")
    string(APPEND entries
        "    {\"${path}\", \"${types_${extension}}\", {file_${index}, ${length}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Made by embed_page.cmake from keyglow_web/page/.
#include \"keyglow_web/page_assets.h\"

namespace keyglow_web {

namespace {

${arrays}
const page_asset_t assets[] = {
${entries}};

} // namespace

std::span<const page_asset_t> page_assets() {
    return assets;
}

} // namespace keyglow_web
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
