// SPDX-License-Identifier: MIT
// The steps every dialog window goes through: theme, drag-to-move, title,
// keep-on-top, registration and geometry tracking before its content is
// built; the title bar, the first show in front and the icon after it; and
// the modal wait that blocks the caller until the window is answered.
#pragma once

#include <QDialog>
#include <QString>

#include <string_view>

class QWidget;

namespace ludra {

struct DialogWindowOptions {
    QString title;
    bool resizable = false;
    std::string_view geometry_name;  // empty: positions are not remembered
};

// The interface font with a Japanese face named as its fallback.
void apply_dialog_font(QWidget* window);

// Steps 1-3 of the recipe on a freshly created, still hidden top-level window.
void prepare_dialog_window(QWidget* window, const DialogWindowOptions& options);

// Step 5 after the window has been shown: title bar, a colour correction once
// the event loop runs, in front of other programs, and the icon after 50 ms.
void finish_dialog_show(QWidget* window);

// Icon.ico of the program folder, when present, `delay_ms` from now.
void set_window_icon_delayed(QWidget* window, int delay_ms = 50);
void set_window_icon_now(QWidget* window);

// A dialog that remembers being answered, so a wait that starts after the
// answer does not block.
class RecipeDialog : public QDialog {
public:
    using QDialog::QDialog;
    bool is_done() const { return done_; }
    void done(int result) override;

private:
    bool done_ = false;
};

// Runs the event loop until `dialog` is answered or destroyed.
void wait_for_dialog(RecipeDialog* dialog);

// A stored flag as is; a stored text by the truthy rule; otherwise the
// environment variable of the same name by that rule; else `fallback`.
bool get_bool_pref_settings(std::string_view name, bool fallback = false);

// True when a widget application runs on this thread (windows can be built).
bool widget_application_here();

}  // namespace ludra
