// SPDX-License-Identifier: MIT
// The questions, notices and file choosers of the settings window, with a
// test seam: a hook that answers instead of a person.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace ludra {

enum class PromptKind { YesNoCancel, OkCancel, YesNo, Info, Warning, Error };
enum class PromptAnswer { Yes, No, Cancel, Ok };

// Answers a prompt instead of the box (nothing: the box is shown).
using PromptHook = std::function<std::optional<PromptAnswer>(PromptKind, const std::string& title,
                                                             const std::string& text)>;
void set_settings_prompt_hook(PromptHook hook);

// A themed box in front of `parent`. Yes/No/Cancel answers Cancel when it
// cannot be shown; OK/Cancel and Yes/No answer Cancel and No; notices Ok.
PromptAnswer settings_prompt(QWidget* parent, PromptKind kind, const std::string& title, const std::string& text);

// kind "folder" or "file"; the hook's answer is taken whatever it is (nothing: cancelled).
using ChooserHook = std::function<std::optional<std::string>(const std::string& kind, const std::string& title)>;
void set_settings_chooser_hook(ChooserHook hook);

std::optional<std::string> choose_folder(QWidget* parent, const std::string& title, const std::string& start);
// Font files (*.ttf *.ttc *.otf) or any file.
std::optional<std::string> choose_font_file(QWidget* parent, const std::string& title);

}  // namespace ludra
