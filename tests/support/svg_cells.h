#pragma once
// The lit-span rects in a chart from keyglow_core::render_svg, counted the way the chart writes
// them, so a test can compare a chart with the spans it should show.

#include <cstddef>
#include <string_view>

namespace svgtest {

inline std::size_t count_svg_cells(std::string_view svg) {
    constexpr std::string_view cell = "<rect class=\"cell\"";
    std::size_t count = 0;
    for (std::size_t pos = svg.find(cell); pos != std::string_view::npos;
         pos = svg.find(cell, pos + cell.size()))
        ++count;
    return count;
}

} // namespace svgtest
