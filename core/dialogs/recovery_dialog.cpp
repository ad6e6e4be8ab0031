// SPDX-License-Identifier: MIT
#include "core/dialogs/recovery_dialog.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/dialogs/modal_window.hpp"
#include "core/dialogs/text_colours_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/platform/platform.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <set>

namespace ludra {
namespace {

using dialogs_p::qs;

// Lists recoverable items with a tick box each and sorts their paths into save, discard and later.
// The window is built from the rows, shown, then run modally; a button or the close control fills
// the decision, and finish closes the window. The caller copies the decision out before the window
// is destroyed. An installer hands this dialog, an info box and an availability check to the
// recovery code as callbacks.
constexpr const char* kRecoveryGeometry = "recovery_dialog";
constexpr int kRecoveryMinWidth = 640;
constexpr int kRecoveryMinHeight = 480;

// Rows and tick boxes are matched by index alone: box i belongs to row i, so neither list may be
// reordered or filtered separately.
class RecoveryWindow : public RecipeDialog {
public:
    // With a parent the window is a dialog that blocks only that parent's window; without one it
    // is a window of its own.
    RecoveryWindow(std::vector<RecoveryRow> rows, QWidget* parent)
        : RecipeDialog(parent, parent ? Qt::Dialog : Qt::Window), rows_(std::move(rows)), jobs_(this) {
        setObjectName(QStringLiteral("recovery_dialog"));
        if (parent) setWindowModality(Qt::WindowModal);
    }

    void build() {
        prepare_dialog_window(this, {qs(t("recovery.title")), true, kRecoveryGeometry});
        // Must be set before the rows are built, since build_row takes its text colours from it.
        theme_ = window_theme(this);
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(12, 10, 12, 10);
        root->setSpacing(8);

        auto* description = new QLabel(qs(t("recovery.description")), this);
        description->setObjectName(QStringLiteral("description_label"));
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        root->addWidget(description);

        auto* scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("rows_area"));
        scroll->setWidgetResizable(true);
        scroll->setMinimumHeight(320);
        auto* list = new QWidget(scroll);
        list->setObjectName(QStringLiteral("rows"));
        auto* rows_layout = new QVBoxLayout(list);
        rows_layout->setContentsMargins(4, 4, 4, 4);
        rows_layout->setSpacing(10);
        for (std::size_t i = 0; i < rows_.size(); ++i) rows_layout->addWidget(build_row(list, i));
        rows_layout->addStretch(1);
        scroll->setWidget(list);
        root->addWidget(scroll, 1);

        auto* buttons = new QHBoxLayout();
        auto* all = button("select_all_button", "recovery.select_all", [this] { set_all(true); });
        auto* none = button("clear_all_button", "recovery.clear_all", [this] { set_all(false); });
        set_button_colour_role(all, "secondary");
        set_button_colour_role(none, "secondary");
        buttons->addWidget(all);
        buttons->addWidget(none);
        buttons->addStretch(1);
        later_ = button("later_button", "recovery.later", [this] { on_later(); });
        set_button_colour_role(later_, "secondary");
        discard_ = button("discard_selected_button", "recovery.discard_selected", [this] { on_discard(); });
        set_button_colour_role(discard_, "secondary");
        save_ = button("save_selected_button", "recovery.save_selected", [this] { on_save(); });
        save_->setDefault(true);
        // From the right edge inwards: Save selected, Discard selected, Later.
        buttons->addWidget(later_);
        buttons->addWidget(discard_);
        buttons->addWidget(save_);
        root->addLayout(buttons);
        fix_foregrounds_best_effort(this);
    }

    void place_and_show() {
        setMinimumSize(kRecoveryMinWidth, kRecoveryMinHeight);
        layout()->activate();
        const QSize hint = sizeHint();
        // The larger of minimum and hint wins on each axis: a hint of 700 x 400 gives 700 x 480.
        // This is handed over as the centred default geometry.
        const int w = std::max(kRecoveryMinWidth, hint.width());
        const int h = std::max(kRecoveryMinHeight, hint.height());
        apply_saved_geometry(this, kRecoveryGeometry, default_geom_primary_center(w, h));
        if (!isVisible()) show();
        finish_dialog_show(this);
        set_window_icon_delayed(this, 50);
    }

    void run() {
        // The answer callback only books a timer job; the click itself happens during the wait,
        // when the event loop is running.
        run_modal_window(this, "recovery", [this](const DialogAnswer& answer) { schedule_test_answer(answer); });
    }

    const RecoveryDecision& decision() const { return decision_; }

protected:
    // The close control and Escape: Later.
    void reject() override { run_guarded([this] { on_later(); }); }

private:
    // Creates a named, translated button whose handler is copied into the connection and runs
    // through run_guarded. The caller places it in a layout.
    template <class Fn>
    QPushButton* button(const char* name, const char* key, Fn fn) {
        auto* b = new QPushButton(qs(t(key)), this);
        b->setObjectName(QString::fromLatin1(name));
        // Push buttons in a dialog are auto-default otherwise, and a focused one would take over
        // Enter from Save selected.
        b->setAutoDefault(false);
        QObject::connect(b, &QPushButton::clicked, this, [fn] { run_guarded(fn); });
        return b;
    }

    // The index goes into the object names, so row 0 has "row_0", "row_check_0" and so on. Rows
    // must be built in ascending order, because each call appends its box to boxes_.
    QWidget* build_row(QWidget* list, std::size_t i) {
        const RecoveryRow& row = rows_[i];
        const QString n = QString::number(static_cast<int>(i));
        auto* w = new QWidget(list);
        w->setObjectName(QStringLiteral("row_") + n);
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        auto* box = new QCheckBox(w);
        box->setObjectName(QStringLiteral("row_check_") + n);
        // Starting ticked means that Save selected, pressed straight away, saves every row.
        box->setChecked(true);
        boxes_.push_back(box);
        h->addWidget(box, 0, Qt::AlignTop);

        auto* text = new QVBoxLayout();
        text->setSpacing(2);
        auto* title = new QLabel(qs(row.title), w);
        title->setObjectName(QStringLiteral("row_title_") + n);
        QFont f = title->font();
        f.setPointSize(10);
        f.setBold(true);
        title->setFont(f);
        text->addWidget(title);

        auto* preview = new QLabel(qs(row.preview.value_or(t("recovery.empty_preview"))), w);
        preview->setObjectName(QStringLiteral("row_preview_") + n);
        preview->setWordWrap(true);
        preview->setMaximumWidth(520);
        // Without this, QLabel guesses the format, and a preview that looks like HTML would be
        // rendered instead of shown as written.
        preview->setTextFormat(Qt::PlainText);
        // Greys of their own on the light theme; readable ones (4.5:1) on every theme.
        preview->setStyleSheet(row.preview ? secondary_text_style(theme_, "#444444", TextWeight::Strong)
                                           : secondary_text_style(theme_, "#888888"));
        text->addWidget(preview);

        auto* meta = new QLabel(qs(row.meta_line), w);
        meta->setObjectName(QStringLiteral("row_meta_") + n);
        QFont mf = meta->font();
        mf.setPointSize(8);
        meta->setFont(mf);
        meta->setStyleSheet(secondary_text_style(theme_, "#777777"));
        text->addWidget(meta);
        h->addLayout(text, 1);
        // A click on the texts ticks the box too.
        title->setBuddy(box);
        return w;
    }

    void set_all(bool on) {
        for (auto* b : boxes_) b->setChecked(on);
    }

    // Puts every row's path into exactly one of the two lists, in row order. It appends without
    // clearing, so the lists must be empty on entry.
    void split(std::vector<std::filesystem::path>& checked, std::vector<std::filesystem::path>& unchecked) const {
        for (std::size_t i = 0; i < rows_.size(); ++i) (boxes_[i]->isChecked() ? checked : unchecked).push_back(rows_[i].path);
    }

    void on_save() {
        if (closing_) return;
        // Unticked rows are kept for later, not discarded: with A ticked and B not, save holds A
        // and later holds B. With nothing ticked, all rows go to later.
        split(decision_.save, decision_.later);
        finish(QDialog::Accepted);
    }

    void on_discard() {
        if (closing_) return;
        std::size_t n = 0;
        for (auto* b : boxes_) n += b->isChecked() ? 1 : 0;
        // With nothing ticked the click has no effect and the window stays open, so no question
        // about zero items appears.
        if (n == 0) return;
        const bool yes = confirm_ui_yes_no(
            t("recovery.discard_confirm_title"), fill(t("recovery.discard_confirm_body"), {{"n", std::to_string(n)}}));
        // A No returns to the window with the ticks and the decision unchanged.
        if (!yes) return;
        split(decision_.discard, decision_.later);
        finish(QDialog::Accepted);
    }

    void on_later() {
        if (closing_) return;
        // Ticks are ignored here: the decision is emptied and every row is put off, so closing the
        // window neither saves nor discards anything.
        decision_ = {};
        for (const auto& r : rows_) decision_.later.push_back(r.path);
        finish(QDialog::Rejected);
    }

    void finish(int result) {
        // Set before done() so that a further click or close request returns early and cannot add
        // the paths a second time.
        closing_ = true;
        jobs_.cancel_all();
        // Stored while the window is still open, before done() hides it.
        store_window_geometry(this, kRecoveryGeometry);
        done(result);
    }

    void schedule_test_answer(const DialogAnswer& answer) {
        // The text names the rows to tick, counted from 0: "ok:0,2" with three rows ticks the
        // first and third and clears the second. Without a text the ticks stay as they are.
        // Actions other than "ok" press Later, so discarding cannot be scripted this way.
        jobs_.after(answer.delay_ms, [this, answer] {
            log_info("Dialog test seam answers recovery",
                     {{"action", answer.action}, {"rows", std::to_string(rows_.size())},
                      {"visible", isVisible() ? "1" : "0"}});
            if (answer.text) {
                std::set<std::size_t> keep;
                // The namespace is needed because the member function split hides the free one
                // inside this class.
                for (const auto& piece : ludra::split(*answer.text, ','))
                    if (!trim(piece).empty()) keep.insert(static_cast<std::size_t>(std::stoul(trim(piece))));
                for (std::size_t i = 0; i < boxes_.size(); ++i) boxes_[i]->setChecked(keep.count(i) > 0);
            }
            (answer.action == "ok" ? save_ : later_)->click();
        });
    }

    std::vector<RecoveryRow> rows_;
    DialogAfterJobs jobs_;
    // The pointers do not own the boxes; each box belongs to its row widget.
    std::vector<QCheckBox*> boxes_;
    QPushButton* save_ = nullptr;
    QPushButton* discard_ = nullptr;
    QPushButton* later_ = nullptr;
    RecoveryDecision decision_;
    bool closing_ = false;
    std::string theme_;
};

}  // namespace

RecoveryDecision show_recovery_dialog(BufferManager& manager, QWidget* parent) {
    std::vector<RecoveryRow> rows = build_recovery_rows(manager);
    // With nothing to recover no window appears, and the empty decision names no paths at all.
    if (rows.empty()) return {};
    auto window = std::make_unique<RecoveryWindow>(std::move(rows), parent);
    window->build();
    window->place_and_show();
    window->run();
    // decision() returns a reference into the window, so a copy is made before the window is
    // destroyed.
    RecoveryDecision d = window->decision();
    window.reset();
    return d;
}

void install_recovery_ui() {
    RecoveryUi ui;
    ui.show_dialog = [](BufferManager& manager, QWidget* parent) { return show_recovery_dialog(manager, parent); };
    // The parent argument is unused and the box's answer is dropped, as an info box offers no
    // choice.
    ui.show_info = [](const std::string& title, const std::string& body, QWidget*) {
        show_ui_messagebox("showinfo", title, body);
    };
    // Evaluated at each call rather than at installation, so an application created later still
    // counts.
    ui.available = [] { return platform::has_display() && widget_application_here(); };
    set_recovery_ui(std::move(ui));
}

}  // namespace ludra
