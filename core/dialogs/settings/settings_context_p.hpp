// SPDX-License-Identifier: MIT
// What the settings window and its sections share for one opening: the
// model, the content grid the sections fill row by row, the texts to relabel
// when the language changes, the open sub-dialogs and the title preview.
#pragma once

#include "core/dialogs/settings/settings_model.hpp"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ludra {

QString qs(const std::string& s);
QString tq(const char* key);

// Shown in entries in place of a blank, so that blanks in names can be seen.
inline constexpr const char* kBlankMark = "\xE2\x90\xA3";  // ␣
// Marks a file name cannot hold.
inline bool has_forbidden_mark(const std::string& s) { return s.find_first_of("\\/:*?\"<>|") != std::string::npos; }

// The note under an entry that tells about converted characters; it goes
// 2 s after the last trigger.
class InvalidCharsPopup : public QLabel {
public:
    explicit InvalidCharsPopup(QWidget* owner);
    void trigger(QLineEdit* entry);
    void dismiss();

private:
    QTimer timer_;
};

struct SettingsContext {
    SettingsModel& model;
    QWidget* root = nullptr;     // the settings window
    QWidget* content = nullptr;  // the scrolled content area
    QGridLayout* grid = nullptr;
    int row = 0;

    // Relabelling on a language change.
    struct Relabel {
        QPointer<QObject> object;
        std::function<void()> fn;
    };
    std::vector<Relabel> relabels;
    void on_relabel(QObject* object, std::function<void()> fn);
    void relabel_all();

    // Sub-dialogs and the operation that does what their own Save does
    // (false: it refused, the settings window stays open).
    struct Child {
        QPointer<QWidget> window;
        std::function<bool()> apply;
    };
    std::vector<Child> child_dialogs;
    void add_child_dialog(QWidget* window, std::function<bool()> apply);
    std::vector<Child> open_child_dialogs();
    QWidget* find_child_dialog(const QString& object_name);

    // Title section state read by the preview.
    std::map<std::string, bool> title_parts_ticked;
    std::string title_separator = "_";
    std::function<void()> update_preview;
    std::function<std::vector<std::string>()> ticked_tags;  // in selection order
    std::function<bool()> tags_shown;
    std::function<void()> rebuild_title_parts;

    InvalidCharsPopup* popup = nullptr;

    // --- widget helpers (each registers its relabelling) ---
    QLabel* label(const char* key, QWidget* parent = nullptr, bool bold = false, int point_delta = 0);
    QCheckBox* check(const char* key, bool on, QWidget* parent = nullptr);
    QPushButton* button(const char* key, QWidget* parent = nullptr, int width_chars = 0);
    // The Save and Close row of a details window, right-aligned, for the
    // caller to add to its layout; each button runs its action guarded.
    QHBoxLayout* details_buttons(QDialog* dialog, std::function<void()> save, std::function<void()> cancel);
    void grey(QLabel* label, const char* light = "#666666");
    // A full-width heading row.
    void heading(const char* key, int top = 0, int bottom = 6, int point_delta = 0);
    // A horizontal rule across both columns.
    void add_separator();
    // Adds a widget across both columns, or into one column.
    void add_row(QWidget* w, int top = 2, int bottom = 6);
    void add_row(QWidget* left, QWidget* right, int top = 2, int bottom = 6);
    int char_width(int n) const;
};

// A title-less note window: "Cannot remove all …" with OK; it closes on OK or
// when it loses the focus. One per name at a time.
void show_small_warning(QWidget* parent, const char* text_key, const char* geometry_name);

// Sub-dialogs of the settings window: a transient child built by the dialog
// recipe, entered in the context's sub-dialogs with its apply operation.
class SettingsSubDialog : public QDialog {
public:
    SettingsSubDialog(SettingsContext& ctx, const char* object_name, const char* title_key,
                      const char* geometry_name);
    ~SettingsSubDialog() override;
    void show_in_front();
    // The apply operation (Save without closing); false keeps things open.
    virtual bool apply_changes() = 0;

protected:
    virtual bool changed() const = 0;
    virtual void on_cancel() {}
    void save_and_close();
    void cancel_and_close();
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    SettingsContext& ctx_;
    const char* title_key_;
    const char* geometry_name_;
    bool closing_ = false;
};

// The sections, in the order the window builds them.
void build_language_section(SettingsContext& ctx);
void build_appearance_section(SettingsContext& ctx);
void build_save_location_section(SettingsContext& ctx);
void build_output_formats_section(SettingsContext& ctx);
void build_quick_bool_section(SettingsContext& ctx);
void build_crash_buffer_section(SettingsContext& ctx);
void build_title_settings_section(SettingsContext& ctx);
void build_tag_controls(SettingsContext& ctx);
void build_body_settings_section(SettingsContext& ctx);
void build_update_check_section(SettingsContext& ctx);

void open_title_details_dialog(SettingsContext& ctx);
void open_output_details_dialog(SettingsContext& ctx);
void open_crash_buffer_details_dialog(SettingsContext& ctx);

// Re-themes the settings window, its sub-dialogs and every other window.
void switch_theme_everywhere(SettingsContext& ctx, const std::string& theme);

}  // namespace ludra
