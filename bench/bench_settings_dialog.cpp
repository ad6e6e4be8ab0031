// SPDX-License-Identifier: MIT
// The settings window on the offscreen platform:
//  1. from the call (the page widget's settings action) to the window's first
//     paint (goal < 300 ms), side by side with the title confirmation window
//     of the save road, opened and painted the same way;
//  2. Apply and Close with a changed theme and format, from the click to the
//     window answered with settings.json written (goal < 50 ms), side by
//     side with one bare load_settings + save_settings of the same file.
// Medians of 15 runs (after one warm-up); wall clock and the main thread's
// CPU time, which does not depend on what else runs on a shared machine.
#include "bench/bench_timing.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/settings/settings_dialog.hpp"
#include "core/dialogs/title_confirm_dialog.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {
using ludra::bench::Clock;
using ludra::bench::ms_since;
using ludra::bench::thread_cpu_ms;
using ludra::bench::median;

// Calls `done` at the window's first paint.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::function<void()> done) : done_(std::move(done)) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && done_) {
            auto d = std::move(done_);
            done_ = nullptr;
            d();
        }
        return false;
    }

private:
    std::function<void()> done_;
};

struct Sample {
    double wall = 0, cpu = 0;
};

struct Figures {
    std::vector<double> wall, cpu;
    void add(Sample s) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
};

void print(const char* what, const Figures& f) {
    std::printf("  %-44s median %7.1f ms wall, %7.1f ms CPU\n", what, median(f.wall), median(f.cpu));
}

}  // namespace

int main(int argc, char** argv) {
    ludra::set_env("QT_QPA_PLATFORM", "offscreen");
    ludra::set_env("LUDRA_TEST_MODE", "1");
    ludra::test::TempAppEnv env;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ludra::register_shared_translations();
    ludra::set_lang_override("en");
    using J = nlohmann::ordered_json;
    J s = ludra::load_settings();
    J tags = J::array();
    for (int i = 0; i < 20; ++i) tags.push_back("tag" + std::to_string(i));
    s["TAG_LIST"] = tags;
    s["TITLE_CONFIRM"] = true;
    ludra::save_settings(s);

    ludra::DialogConfig config = ludra::claude_dialog_config();
    Figures open_settings, open_title, apply, bare_write;
    const int runs = 16;
    for (int i = 0; i < runs; ++i) {
        // 1. the settings window, the call to its first paint, then Apply.
        Clock::time_point t0;
        double c0 = 0;
        Sample opened, applied;
        ludra::set_dialog_shown_hook([&](const std::string& name, QWidget* w) {
            if (name != "settings") return;
            auto* filter = new FirstPaint([&] { opened = {ms_since(t0), thread_cpu_ms() - c0}; });
            w->installEventFilter(filter);
            QTimer::singleShot(0, w, [w, filter, &applied, i] {
                QCoreApplication::processEvents();
                w->removeEventFilter(filter);
                delete filter;
                auto* theme = w->findChild<QComboBox*>(QStringLiteral("theme_combo"));
                theme->setCurrentIndex(i % 2 ? 0 : 1);
                w->findChild<QCheckBox*>(QStringLiteral("format_md"))->click();
                const auto a0 = Clock::now();
                const double ac0 = thread_cpu_ms();
                w->findChild<QPushButton*>(QStringLiteral("apply_button"))->click();
                applied = {ms_since(a0), thread_cpu_ms() - ac0};
            });
        });
        t0 = Clock::now();
        c0 = thread_cpu_ms();
        ludra::show_settings_panel(nullptr, config);
        QCoreApplication::processEvents();

        // The title confirmation window, opened and painted the same way.
        Sample title;
        ludra::set_dialog_shown_hook([&](const std::string& name, QWidget* w) {
            if (name != "title_confirm") return;
            auto* filter = new FirstPaint([&] { title = {ms_since(t0), thread_cpu_ms() - c0}; });
            w->installEventFilter(filter);
            QTimer::singleShot(0, w, [w, filter] {
                QCoreApplication::processEvents();
                w->removeEventFilter(filter);
                delete filter;
                w->findChild<QPushButton*>(QStringLiteral("cancel_button"))->click();
            });
        });
        t0 = Clock::now();
        c0 = thread_cpu_ms();
        ludra::confirm_title_prompt(ludra::TitlePromptRequest{"2025_01_02_Project_A chat", 12, {}, {}},
                                    ludra::TitleConfirmDeps{[] { return true; }, [] { return false; }});
        QCoreApplication::processEvents();

        // The floor of Apply: one read and one write of the same file.
        const auto b0 = Clock::now();
        const double bc0 = thread_cpu_ms();
        ludra::save_settings(ludra::load_settings());
        Sample bare{ms_since(b0), thread_cpu_ms() - bc0};

        if (i == 0) continue;  // warm-up: fonts, styles, the first window
        open_settings.add(opened);
        open_title.add(title);
        apply.add(applied);
        bare_write.add(bare);
    }
    ludra::set_dialog_shown_hook(nullptr);
    std::printf("Settings window (offscreen, %d runs after a warm-up)\n", runs - 1);
    print("open: call to first paint (goal < 300 ms)", open_settings);
    print("  reference: title confirmation, same way", open_title);
    print("Apply and Close: click to answered (< 50 ms)", apply);
    print("  reference: load_settings + save_settings", bare_write);
    std::printf("  ratios: open %.1fx the title confirmation; Apply %.1fx the bare write\n",
                median(open_settings.wall) / std::max(0.001, median(open_title.wall)),
                median(apply.wall) / std::max(0.001, median(bare_write.wall)));
    return 0;
}
