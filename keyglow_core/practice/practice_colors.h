#pragma once
// What practice shows: the notes coming, the notes due now, and keys pressed right or wrong.
//   practice_colors_t   the four colors; the settings file's "practice" entry sets them
//
// Any thread: plain data.

#include "keyglow_core/setter_call.h"

namespace keyglow_core {

struct practice_colors_t {
    unsigned coming = color_orange;
    unsigned now = 4; // lit in a neutral color where a view has no name for it
    unsigned right = color_green;
    unsigned wrong = color_red;
    friend bool operator==(const practice_colors_t&, const practice_colors_t&) = default;
};

} // namespace keyglow_core
