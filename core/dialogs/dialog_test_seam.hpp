// SPDX-License-Identifier: MIT
// Answering dialogs without a person. In process, tests give the next answer
// of a named dialog or watch every dialog as it shows. A test that drives the
// real program sets LUDRA_TEST_DIALOG_AUTOANSWER, honoured only in a test
// installation (LUDRA_TEST_MODE): "title_confirm=ok:New name;..." answers each
// such dialog once it has been on screen for LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS
// (300 by default), through the dialog's own buttons.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace ludra {

struct DialogAnswer {
    std::string action;               // "ok", "cancel" or "close" (the close box; "cancel" where there is none)
    std::optional<std::string> text;  // typed as the name in the dialog's entry first (tags stay)
    int delay_ms = 300;
};

// The next dialog called `name` gets `answer` (in process; used once).
void set_next_dialog_answer(const std::string& name, DialogAnswer answer);
// Parses one entry of the environment form ("ok", "cancel", "close", "ok:text").
std::optional<DialogAnswer> parse_dialog_answer(const std::string& spec);
// The answer for `name`: the in-process one first, else the environment's.
std::optional<DialogAnswer> take_dialog_answer(const std::string& name);

// Called with every dialog right after it has been shown.
using DialogShownHook = std::function<void(const std::string& name, QWidget* window)>;
void set_dialog_shown_hook(DialogShownHook hook);
void notify_dialog_shown(const std::string& name, QWidget* window);

void reset_dialog_test_seam();

}  // namespace ludra
