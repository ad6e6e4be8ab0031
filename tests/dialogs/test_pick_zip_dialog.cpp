// SPDX-License-Identifier: MIT
// The import's archive chooser, offscreen: a chosen file, a cancel, and a
// dialog above other windows titled from the translation table.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/pick_zip_dialog.hpp"
#include "core/i18n/i18n.hpp"
#include "tests/support/temp_env.hpp"

#include <QFileDialog>
#include <QWidget>

#include <gtest/gtest.h>

namespace ludra {
namespace {

// The seam is process-wide, so it is reset on both sides of a test: a hook or an answer left
// behind would act on the next dialog.
class PickZipDialogTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    void SetUp() override {
        reset_dialog_test_seam();
        register_shared_translations();
    }
    void TearDown() override { reset_dialog_test_seam(); }
};

TEST_F(PickZipDialogTest, GivesTheChosenPathOrNothing) {
    auto zip = env.root() / "export.zip";
    test::write_text(zip, "PK");
    QString title;
    bool on_top = false;
    // Title and flag are copied out here because the dialog exists only during the call; the
    // checks follow after it has returned.
    set_dialog_shown_hook([&](const std::string& name, QWidget* w) {
        if (name != "pick_zip") return;
        title = w->windowTitle();
        on_top = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"Zip (*.zip)", "All Files (*)"}));
    });
    // The answer has to be set before the call, which blocks until the dialog ends.
    set_next_dialog_answer("pick_zip", DialogAnswer{"ok", zip.string(), 30});
    EXPECT_EQ(pick_zip_dialog(), zip.string());
    EXPECT_EQ(title.toStdString(), t("import.pick_zip_title"));
    EXPECT_TRUE(on_top);

    set_next_dialog_answer("pick_zip", DialogAnswer{"cancel", std::nullopt, 30});
    // A cancel gives an empty path, so callers test for that.
    EXPECT_EQ(pick_zip_dialog(), "");
}

}  // namespace
}  // namespace ludra
