// SPDX-License-Identifier: MIT
// The colour sets of the four dialog themes, in one place. The values are the
// published palettes of the Bootswatch themes of the same names; the link
// colours are the program's own.
#pragma once

#include <string>
#include <string_view>

namespace ludra {

struct ThemePalette {
    const char* name;
    bool dark;
    const char* background;
    const char* foreground;
    const char* primary;
    const char* secondary;
    const char* success;
    const char* info;
    const char* warning;
    const char* danger;
    const char* light;
    const char* dark_colour;
    const char* input_background;
    const char* input_foreground;
    const char* input_border;
    const char* muted;    // secondary text and disabled controls
    const char* surface;  // frames and cards, one step off the background
    const char* selection_background;
    const char* selection_foreground;
    const char* placeholder;  // hints shown in empty entries ("none", "Font name")
};

// The palette of `name` (case-insensitive); flatly for any other name.
const ThemePalette& theme_palette(std::string_view name);

// LUDRA_TTK_THEME trimmed, "flatly" when missing or blank.
std::string current_theme_name();
// An explicit name when given and not blank, else the current one.
std::string effective_theme_name(std::string_view explicit_name = {});

// vapor, cyborg, darkly, solar, superhero, or any name containing "dark".
bool is_dark_theme(std::string_view name);

struct LinkColours {
    const char* normal;
    const char* hover;
};
// flatly: #0066cc / #1a73e8; every other theme: #ff8c00 / #ffa733.
LinkColours link_colours(std::string_view theme);

// The text colour that reads best on `background` ("#ffffff" or the light
// theme's text colour), by the WCAG contrast ratio.
std::string contrasting_foreground(std::string_view background);

}  // namespace ludra
