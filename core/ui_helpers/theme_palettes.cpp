// SPDX-License-Identifier: MIT
#include "core/ui_helpers/theme_palettes_p.hpp"

#include "core/base/text_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ludra {
namespace {

// name, dark, background, foreground, primary, secondary, success, info, warning, danger, light, dark,
// input background, input foreground, input border, muted, surface, selection background, selection foreground,
// placeholder. Entries are white in every theme; their placeholder is a grey
// that reads on white (contrast above 4.5) yet stays far from the typed text.
// The muted text colour reads at 4.5:1 or more on the theme's background
// (the published greys #7b8a8b, #888888 on darkly and #6f7c87 do not).
constexpr ThemePalette kPalettes[] = {
    {"flatly", false, "#ffffff", "#212529", "#2c3e50", "#95a5a6", "#18bc9c", "#3498db", "#f39c12", "#e74c3c",
     "#ecf0f1", "#7b8a8b", "#ffffff", "#212529", "#ced4da", "#6c757d", "#ecf0f1", "#2c3e50", "#ffffff", "#6c757d"},
    {"darkly", true, "#222222", "#ffffff", "#375a7f", "#444444", "#00bc8c", "#3498db", "#f39c12", "#e74c3c",
     "#adb5bd", "#303030", "#ffffff", "#303030", "#444444", "#8f8f8f", "#303030", "#375a7f", "#ffffff", "#6c757d"},
    {"cyborg", true, "#060606", "#adafae", "#2a9fd6", "#555555", "#77b300", "#9933cc", "#ff8800", "#cc0000",
     "#222222", "#adafae", "#ffffff", "#212529", "#555555", "#888888", "#282828", "#2a9fd6", "#ffffff", "#6c757d"},
    {"superhero", true, "#0f2537", "#ebebeb", "#df6919", "#4e5d6c", "#5cb85c", "#5bc0de", "#ffc107", "#d9534f",
     "#abb6c2", "#20374c", "#ffffff", "#212529", "#4e5d6c", "#8a97a3", "#20374c", "#df6919", "#ffffff", "#6c757d"},
};

double channel(int v) {
    double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(std::string_view hex) {
    if (hex.size() != 7 || hex[0] != '#') return 1.0;
    auto part = [&](std::size_t i) { return static_cast<int>(std::strtol(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)); };
    return 0.2126 * channel(part(1)) + 0.7152 * channel(part(3)) + 0.0722 * channel(part(5));
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

}  // namespace

const ThemePalette& theme_palette(std::string_view name) {
    const std::string lower = to_lower_ascii(trim(name));
    for (const auto& p : kPalettes)
        if (lower == p.name) return p;
    return kPalettes[0];
}

std::string current_theme_name() {
    auto v = get_env("LUDRA_TTK_THEME");
    if (!v) return "flatly";
    std::string t = trim(*v);
    return t.empty() ? "flatly" : t;
}

std::string effective_theme_name(std::string_view explicit_name) {
    std::string t = trim(explicit_name);
    return t.empty() ? current_theme_name() : t;
}

bool is_dark_theme(std::string_view name) {
    const std::string lower = to_lower_ascii(trim(name));
    for (const char* dark : {"vapor", "cyborg", "darkly", "solar", "superhero"})
        if (lower == dark) return true;
    return lower.find("dark") != std::string::npos;
}

LinkColours link_colours(std::string_view theme) {
    if (to_lower_ascii(trim(theme)) == "flatly") return {"#0066cc", "#1a73e8"};
    return {"#ff8c00", "#ffa733"};
}

std::string contrasting_foreground(std::string_view background) {
    const double bg = luminance(background);
    const double white = contrast(bg, 1.0);
    const double dark = contrast(bg, luminance("#212529"));
    return white >= dark ? "#ffffff" : "#212529";
}

}  // namespace ludra
