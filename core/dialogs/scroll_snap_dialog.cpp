// SPDX-License-Identifier: MIT
#include "core/dialogs/scroll_snap_dialog.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/capture_buttons_p.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/text_colours_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/save/scroll_snap.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ludra {
namespace {

using dialogs_p::qs;

// Collects the messages on screen while the user scrolls, until Save or Cancel.
// show_scroll_snap_dialog() must call build(), place_and_show() and run() in that order, since
// each relies on widgets the one before has set up. In run(), a first request goes out and tick()
// then repeats: take what has arrived, ask again, arm the next timer. Batches gather in batches_,
// from which the count shown and the Save button's state follow. Buttons, close box and reject()
// all end in finish(), which stops the timers and lets run() return the result.
QString count_text(std::size_t count) {
    return qs(fill(t("scroll_snap.captured"), {{"count", std::to_string(count)}}));
}

class ScrollSnapWindow : public RecipeDialog {
public:
    ScrollSnapWindow(std::function<void()> request, std::function<std::optional<MessageList>()> collect,
                     ScrollSnapWindowOptions options)
        : request_(std::move(request)), collect_(std::move(collect)), options_(options), jobs_(this) {
        setObjectName(QStringLiteral("scroll_snap_dialog"));
    }

    void build() {
        prepare_dialog_window(this, {qs(t("scroll_snap.title")), false, dialogs_p::kProgressPopupGeometry});
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(16, 10, 16, 10);
        root->setSpacing(0);
        auto* instructions = new QLabel(qs(t("scroll_snap.instructions")), this);
        instructions->setObjectName(QStringLiteral("instructions_label"));
        instructions->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        instructions->setContentsMargins(0, 12, 0, 12);
        root->addWidget(instructions);
        count_ = new QLabel(count_text(0), this);
        count_->setObjectName(QStringLiteral("count_label"));
        count_->setStyleSheet(secondary_text_style(window_theme(this), "#555555"));
        root->addWidget(count_);
        const CaptureButtons buttons =
            add_capture_buttons(this, root, qs(t("scroll_snap.save")), qs(t("scroll_snap.cancel")));
        save_ = buttons.save;
        cancel_ = buttons.cancel;
        // Connected with the window as context object, so the connection ends with the window
        // whose `this` the lambda holds.
        QObject::connect(save_, &QPushButton::clicked, this, [this] { finish(true); });
        QObject::connect(cancel_, &QPushButton::clicked, this, [this] { finish(false); });
        fix_foregrounds_best_effort(this);
    }

    void place_and_show() {
        layout()->activate();
        apply_floor_geometry(this, dialogs_p::kProgressPopupGeometry, 440, 160);
        setFixedSize(size());
        show();
        finish_dialog_show(this);
    }

    ScrollSnapAnswer run() {
        notify_dialog_shown("scroll_snap", this);
        if (auto answer = take_dialog_answer("scroll_snap")) schedule_test_answer(*answer);
        // The first request has its own delay, separate from the first collection, so that the
        // answer can have time to arrive; negative delays count as 0.
        jobs_.after(std::max(0, options_.first_request_ms), [this] { run_guarded(request_); });
        jobs_.after(std::max(0, options_.first_collect_ms), [this] { tick(); });
        wait_for_dialog(this);
        // Moves the batches out, so run() works once per window. They are handed over after Cancel
        // too, and the caller must look at the flag.
        return ScrollSnapAnswer{std::move(batches_), ok_};
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        finish(false);
    }
    void reject() override { finish(false); }

private:
    // Collects before it asks, so each request has a whole interval to be answered. The next tick
    // is armed last, at least 1 ms ahead, so slow work delays the rhythm and ticks do not pile up.
    void tick() {
        if (is_done()) return;
        run_guarded([this] { collect_once(); });
        run_guarded(request_);
        jobs_.after(std::max(1, options_.collect_ms), [this] { tick(); });
    }

    // Every screen that arrived since the last collection (a bounded number,
    // should `collect` never run dry).
    void collect_once() {
        bool got = false;
        // Whatever remains after 64 batches is left for the next tick, which keeps the window
        // responsive.
        for (int i = 0; i < 64; ++i) {
            auto batch = collect_();
            if (!batch) break;
            batches_.push_back(std::move(*batch));
            got = true;
        }
        if (!got) return;
        // Counted anew over all batches because neighbouring screens overlap: two screens of 5
        // messages that share 3 give 7, not 10.
        count_value_ = count_distinct_batch_messages(batches_);
        count_->setText(count_text(count_value_));
        // Save is enabled here and not disabled again, as batches are only added during a capture.
        if (count_value_ > 0) save_->setEnabled(true);
    }

    // The first call decides. Closing again after Save returns at is_done() and cannot turn ok_
    // back to false.
    void finish(bool ok) {
        if (is_done()) return;
        ok_ = ok;
        jobs_.cancel_all();
        store_window_geometry(this, dialogs_p::kProgressPopupGeometry);
        done(ok ? QDialog::Accepted : QDialog::Rejected);
    }

    void schedule_test_answer(const DialogAnswer& answer) {
        // The text is the count to wait for. "3" waits for 3 messages; "0" or a text without a
        // leading number gives 0 from atoi and is raised to 1.
        const std::size_t wanted =
            answer.text ? static_cast<std::size_t>(std::max(1, std::atoi(answer.text->c_str()))) : 1;
        jobs_.after(answer.delay_ms, [this, answer, wanted] { test_answer(answer, wanted, 0); });
    }

    // As the realtime window's: "ok" waits for Save and the count; a minute
    // without them ends the window with Cancel.
    void test_answer(const DialogAnswer& answer, std::size_t wanted, int tries) {
        if (is_done()) return;
        if (answer.action == "close") close();
        else if (answer.action != "ok" || tries > 600) cancel_->click();
        else if (save_->isEnabled() && count_value_ >= wanted) save_->click();
        else jobs_.after(100, [this, answer, wanted, tries] { test_answer(answer, wanted, tries + 1); });
    }

    std::function<void()> request_;
    std::function<std::optional<MessageList>()> collect_;
    ScrollSnapWindowOptions options_;
    DialogAfterJobs jobs_;
    // The label and the buttons belong to the window through Qt's parent ownership and are deleted
    // with it; build() sets these pointers.
    QLabel* count_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::vector<MessageList> batches_;
    std::size_t count_value_ = 0;
    bool ok_ = false;
};

}  // namespace

ScrollSnapAnswer show_scroll_snap_dialog(const std::function<void()>& request,
                                         const std::function<std::optional<MessageList>()>& collect,
                                         const ScrollSnapWindowOptions& options) {
    try {
        if (!widget_application_here()) return {};
        // Destroyed on leaving the try block, after run() has moved the batches into its return
        // value.
        auto window = std::make_unique<ScrollSnapWindow>(request, collect, options);
        window->build();
        window->place_and_show();
        return window->run();
    } catch (const std::exception& e) {
        log_warning("Scroll capture window failed", {{"error", utf8_prefix(e.what(), 500)}});
    } catch (...) {
        log_warning("Scroll capture window failed");
    }
    return {};
}

}  // namespace ludra
