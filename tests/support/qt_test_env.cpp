// SPDX-License-Identifier: MIT
#include "tests/support/qt_test_env.hpp"

#include "core/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <memory>

namespace ludra::test {
namespace {

// Creates one QApplication before the first test and destroys it after the last, and lets tests
// turn its event loop by hand. The environment is registered during static initialisation, so
// linking this code in is enough. The pump helpers and the window search work on that application,
// so they belong inside running tests.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "ludra-dialog-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        register_shared_translations();
        set_lang_override("en");
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void pump_events(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        if (pred()) return true;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    // One last look after the deadline: events from the final round still count, and a timeout of
    // 0 tests the condition once.
    return pred();
}

QWidget* find_top_level(const QString& object_name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == object_name && w->isVisible()) return w;
    return nullptr;
}

}  // namespace ludra::test
