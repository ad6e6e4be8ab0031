// SPDX-License-Identifier: MIT
#include "core/dialogs/realtime_dialog.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/capture_buttons_p.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/text_colours_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ludra {
namespace {

using dialogs_p::qs;
// Runs a small fixed-size window that polls a capture and ends as Save, Cancel or close box. The
// caller goes through build, place_and_show and run in that order; run then waits while a
// self-renewing timer job polls, updates the count and preview, and switches Save on or off. Every
// way out goes through finish, which records the ending that run turns into its result. Preview
// texts are put together and shortened by two free functions that hold no state.
constexpr int kPadX = 16;
constexpr int kPadY = 10;
const QString kEllipsis = QStringLiteral("\u2026");
// Also serves as a marker: whiten_save looks for this exact text to see whether the rule is
// already in the sheet.
const QString kWhiteSaveRule = QStringLiteral("\nQPushButton#save_button:enabled { color: #ffffff; }\n");

// Calls `fn` (later, outside the event) whenever the watched widget's style changes.
class StyleChangeWatch : public QObject {
public:
    // The watched widget becomes the parent, so the watch is deleted along with it and nobody has
    // to keep the pointer.
    StyleChangeWatch(QWidget* watched, std::function<void()> fn) : QObject(watched), fn_(std::move(fn)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        // Setting a style sheet inside the event would re-enter it. The delayed callback may
        // itself cause another StyleChange, so it must do nothing once its work is in place, or
        // the two would trigger each other forever.
        if (event->type() == QEvent::StyleChange) QTimer::singleShot(0, this, fn_);
        return false;
    }

private:
    std::function<void()> fn_;
};

QString count_text(int count) {
    return qs(fill(t("realtime.captured"), {{"count", std::to_string(std::max(0, count))}}));
}

// run() maps these to true, false and no value; the close box stays apart from Cancel so that the
// caller can tell them apart.
enum class Ending { Save, Cancel, CloseBox };

class RealtimeWindow : public RecipeDialog {
public:
    RealtimeWindow(RealtimePoll poll, RealtimeWindowOptions options)
        : poll_(std::move(poll)), options_(options), jobs_(this) {
        setObjectName(QStringLiteral("realtime_dialog"));
    }

    void build() {
        prepare_dialog_window(this, {qs(t("realtime.title")), false, dialogs_p::kProgressPopupGeometry});
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(kPadX, kPadY, kPadX, kPadY);
        root->setSpacing(0);

        auto* instructions = new QLabel(qs(t("realtime.instructions")), this);
        instructions->setObjectName(QStringLiteral("instructions_label"));
        instructions->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        instructions->setContentsMargins(0, 12, 0, 12);
        root->addWidget(instructions);

        count_ = new QLabel(count_text(0), this);
        count_->setObjectName(QStringLiteral("count_label"));
        const std::string theme = window_theme(this);
        count_->setStyleSheet(secondary_text_style(theme, "#555555"));
        root->addWidget(count_);

        // A blank instead of an empty text gives the label a full line of height, which
        // place_and_show later freezes.
        preview_ = new QLabel(QStringLiteral(" "), this);
        preview_->setObjectName(QStringLiteral("preview_label"));
        QFont font = preview_->font();
        font.setFamilies({QStringLiteral("Yu Gothic UI"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("sans-serif")});
        font.setPointSize(8);
        preview_->setFont(font);
        preview_->setStyleSheet(secondary_text_style(theme, "#888888"));
        preview_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        root->addWidget(preview_);

        if (!options_.crash_buffer_enabled) {
            // The capture lives only in memory: say so, and where to change it.
            auto* warning = new QLabel(qs(t("realtime.unprotected")), this);
            warning->setObjectName(QStringLiteral("unprotected_label"));
            warning->setWordWrap(true);
            warning->setStyleSheet(readable_text_style(theme, "#b35c00"));
            warning->setContentsMargins(0, 8, 0, 0);
            root->addWidget(warning);
            unprotected_ = warning;
        }

        const CaptureButtons buttons =
            add_capture_buttons(this, root, qs(t("realtime.save")), qs(t("realtime.cancel")));
        save_ = buttons.save;
        cancel_ = buttons.cancel;
        QObject::connect(save_, &QPushButton::clicked, this, [this] { finish(Ending::Save); });
        QObject::connect(cancel_, &QPushButton::clicked, this, [this] { finish(Ending::Cancel); });
        // The theme pass over the buttons comes before the white rule, and the watch is added last
        // to restore that rule after later style changes.
        fix_foregrounds_best_effort(this);
        whiten_save();
        new StyleChangeWatch(save_, [this] { whiten_save(); });
    }

    void place_and_show() {
        // The warning wraps inside the width the rest asks for.
        if (unprotected_) unprotected_->setMaximumWidth(std::max(1, minimumSizeHint().width() - 2 * kPadX));
        layout()->activate();
        apply_floor_geometry(this, dialogs_p::kProgressPopupGeometry, 440, 160);
        // The position is kept across the resize. The size follows the content with a floor of 160
        // in height: a natural 300 x 140 becomes 300 x 160.
        const QPoint pos = this->pos();
        const QSize natural = sizeHint().expandedTo(minimumSizeHint());
        setFixedSize(std::max(1, natural.width()), std::max(160, natural.height()));
        move(pos);
        // Long previews never widen the window.
        preview_->setFixedSize(std::max(1, width() - 2 * kPadX), preview_->sizeHint().height());
        show();
        finish_dialog_show(this);
        jobs_.after(200, [this] { whiten_save(); });
        jobs_.after(800, [this] { whiten_save(); });
    }

    // Needs build and place_and_show first. The shown hook runs before the scripted answer is
    // taken, so a hook can still set the answer for this very window.
    std::optional<bool> run() {
        DialogPoll widget_poll = start_dialog_widget_poll(this);
        notify_dialog_shown("realtime", this);
        if (auto answer = take_dialog_answer("realtime")) schedule_test_answer(*answer);
        jobs_.after(std::max(0, options_.first_poll_ms), [this] { tick(); });
        try {
            wait_for_dialog(this);
        } catch (...) {
            stop_dialog_widget_poll(widget_poll);
            throw;
        }
        stop_dialog_widget_poll(widget_poll);
        switch (ending_) {
            case Ending::Save: return true;
            case Ending::Cancel: return false;
            case Ending::CloseBox: return std::nullopt;
        }
        return std::nullopt;
    }

    int count() const { return count_value_; }

protected:
    void closeEvent(QCloseEvent* event) override {
        // The event is refused because finish closes the window itself through done(), after
        // storing the geometry and the ending.
        event->ignore();
        finish(Ending::CloseBox);
    }
    // Escape lands here and counts as the close box, not as Cancel.
    void reject() override { finish(Ending::CloseBox); }

private:
    void tick() {
        if (is_done()) return;
        run_guarded([this] { poll_once(); });
        // The next poll is booked only after this one has returned, so a slow poll delays the
        // following one instead of piling up. The floor of 1 ms keeps a zero or negative setting
        // from being passed on.
        jobs_.after(std::max(1, options_.poll_ms), [this] { tick(); });
    }

    void poll_once() {
        RealtimeProgress progress = poll_();
        count_value_ = std::max(0, progress.count);
        count_->setText(count_text(count_value_));
        if (count_value_ == 0) {
            // Nothing to save (yet, or again after the tab moved to another
            // conversation): no preview of an earlier chat, and no Save.
            preview_->setText(QStringLiteral(" "));
            save_->setEnabled(false);
            return;
        }
        if (auto line = realtime_preview_line(progress)) {
            // Leaves 8 pixels spare: a 300 pixel label gets a line of at most 292.
            const int available = std::max(1, preview_->width() - 8);
            preview_->setText(fit_line_to_width(*line, QFontMetrics(preview_->font()), available));
        }
        // Acts only on the change from disabled to enabled, so the style is not touched on every
        // poll.
        if (!save_->isEnabled()) {
            save_->setEnabled(true);
            whiten_save();
        }
    }

    // White Save text on top of the theme's button rules, which the theme
    // may set again at any time (a theme change, its own late passes).
    void whiten_save() {
        if (!save_) return;
        QString sheet = save_->styleSheet();
        // Makes repeated calls harmless and ends the cycle with StyleChangeWatch: the change made
        // below calls back once, finds the rule and stops.
        if (sheet.contains(kWhiteSaveRule)) return;
        // With no sheet of its own, the button starts from the dialog's full sheet for the current
        // theme, and the white rule comes last so that it wins over an equally specific colour
        // rule.
        if (sheet.isEmpty()) sheet = dialog_style_sheet(theme_palette(applied_theme(this)));
        save_->setStyleSheet(sheet + kWhiteSaveRule);
    }

    void finish(Ending ending) {
        // The first ending wins; a later click or close cannot change the result. Pending polls
        // and scripted answers are cancelled before the window goes.
        if (is_done()) return;
        ending_ = ending;
        jobs_.cancel_all();
        store_window_geometry(this, dialogs_p::kProgressPopupGeometry);
        done(ending == Ending::Save ? QDialog::Accepted : QDialog::Rejected);
    }

    void schedule_test_answer(const DialogAnswer& answer) {
        // The text is read as a number of messages: "ok:3" waits for three, while "ok", "ok:0" or
        // a text that is no number wait for one.
        const int wanted = answer.text ? std::max(1, std::atoi(answer.text->c_str())) : 1;
        jobs_.after(answer.delay_ms, [this, answer, wanted] { test_answer(answer, wanted, 0); });
    }

    // "ok" waits until Save is enabled and the count has been reached; a
    // minute without that means the test has failed, and Cancel ends it.
    void test_answer(const DialogAnswer& answer, int wanted, int tries) {
        if (is_done()) return;
        // Each branch uses the real control, so the normal signal path is exercised. Save is
        // checked first because click() on a disabled button does nothing. Retries come every 100
        // ms, and 600 of them make up the minute.
        if (answer.action == "close") close();
        else if (answer.action != "ok" || tries > 600) cancel_->click();
        else if (save_->isEnabled() && count_value_ >= wanted) save_->click();
        else jobs_.after(100, [this, answer, wanted, tries] { test_answer(answer, wanted, tries + 1); });
    }

    RealtimePoll poll_;
    RealtimeWindowOptions options_;
    DialogAfterJobs jobs_;
    QLabel* count_ = nullptr;
    QLabel* preview_ = nullptr;
    // Stays null when the crash buffer is on, as no warning is built then.
    QLabel* unprotected_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    int count_value_ = 0;
    // The starting value matters if the wait ends without finish: the result is then none, as for
    // the close box.
    Ending ending_ = Ending::CloseBox;
};

}  // namespace

// Only "user" and "assistant" get a label, and only "user" gets the waiting suffix; with another
// role the trimmed text stands alone.
std::optional<QString> realtime_preview_line(const RealtimeProgress& progress) {
    const std::string text = trim(progress.tail_text);
    if (text.empty()) return std::nullopt;
    const std::string role = trim(progress.tail_role);
    std::string label;
    if (role == "user") label = t("realtime.role_user");
    else if (role == "assistant") label = t("realtime.role_ai");
    const std::string suffix = role == "user" ? t("realtime.waiting") : std::string();
    return qs(label.empty() ? text + suffix : label + ": " + text + suffix);
}

// The halving search relies on the width growing with the length. With 10 characters and an
// ellipsis of 10 pixels each and a width of 65, it tries 5 (60, fits), 8 (90, too wide) and 6 (70,
// too wide), and keeps 5.
QString fit_line_to_width(const QString& line, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(line) <= width) return line;
    // Longest beginning that still fits with the ellipsis after it.
    int lo = 0, hi = line.size();
    while (lo < hi) {
        // Rounded up so that lo = mid always moves on; rounded down, lo 3 and hi 4 would give 3
        // again and never end.
        const int mid = (lo + hi + 1) / 2;
        if (metrics.horizontalAdvance(line.left(mid) + kEllipsis) <= width) lo = mid;
        else hi = mid - 1;
    }
    // Never cut a surrogate pair in half.
    if (lo > 0 && line.at(lo - 1).isHighSurrogate()) --lo;
    // The ellipsis alone is returned even where it is wider than the given width.
    return lo == 0 ? kEllipsis : line.left(lo) + kEllipsis;
}

// A missing application or an exception at any stage, including during the wait, gives false just
// like Cancel; none comes only from a window that ran to its end.
std::optional<bool> show_realtime_dialog(const RealtimePoll& poll, const RealtimeWindowOptions& options) {
    try {
        if (!widget_application_here()) return false;
        auto window = std::make_unique<RealtimeWindow>(poll, options);
        window->build();
        window->place_and_show();
        return window->run();
    } catch (const std::exception& e) {
        log_warning("Realtime window failed", {{"error", utf8_prefix(e.what(), 500)}});
        return false;
    } catch (...) {
        log_warning("Realtime window failed");
        return false;
    }
}

}  // namespace ludra
