#pragma once
// The page's files, built into the binary from keyglow_web/page/ (embed_page.cmake).
//   page_asset_t   a file: the path it is served at, its content type, its bytes
//   page_assets    every file; index.html is served at /
//
// Any thread: constant data.

#include <span>
#include <string_view>

namespace keyglow_web {

struct page_asset_t {
    std::string_view path;
    std::string_view content_type;
    std::string_view body;
};

std::span<const page_asset_t> page_assets();

} // namespace keyglow_web
