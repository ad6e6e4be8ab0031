// SPDX-License-Identifier: MIT
// Stored dialog positions: the geometry text, the store in the settings file,
// the visibility rule against all monitors, and the placement of a dialog
// whose monitor has gone.
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// Primary 1920x1080 at 0,0 with a 40 px panel; optionally a second monitor left of it.
ScreenMetrics monitors(bool with_left_monitor) {
    ScreenMetrics m;
    // With the left monitor the desktop starts at x = -1920 and is 2 x 1920 = 3840 wide, so
    // negative positions are valid there.
    m.virtual_screen = with_left_monitor ? QRect(-1920, 0, 3840, 1080) : QRect(0, 0, 1920, 1080);
    m.primary_work_area = QRect(0, 0, 1920, 1040);
    m.primary_screen_size = QSize(1920, 1080);
    return m;
}

class GeometryTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    // The override outlives a single test, so it is taken back here and the next test does not
    // inherit these monitors.
    void TearDown() override { set_screen_metrics_override(std::nullopt); }
};

TEST(GeometryText, ParsesAndNormalises) {
    // A negative offset may be written as "+-1500" or "-1500", and both normalise to the second
    // form. Outer spaces are dropped, but size and both offsets are required and the x must be
    // lower case.
    struct Case {
        const char* in;
        const char* normalised;  // nullptr: invalid
    } cases[] = {
        {"520x120+610+400", "520x120+610+400"},
        {"520x120+-1500+300", "520x120-1500+300"},
        {"520x120-1500-20", "520x120-1500-20"},
        {" 300x140+0+0 ", "300x140+0+0"},
        {"520x120", nullptr},
        {"520x120+1", nullptr},
        {"ax120+0+0", nullptr},
        {"520X120+0+0", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // An unexpected failure shows up as "<invalid>" in the message instead of reading an empty
        // optional.
        auto n = normalise_geometry_text(c.in);
        if (c.normalised) EXPECT_EQ(n.value_or("<invalid>"), c.normalised) << c.in;
        else EXPECT_FALSE(n) << c.in;
    }
}

TEST(GeometryText, OffScreenNeedsAStripOfMoreThanTwentyPixels) {
    const QRect vs(0, 0, 1920, 1080);
    struct Case {
        WindowGeometry g;
        bool off;
    } cases[] = {
        {{100, 100, -80, 500}, true},   // 20 px inside on the left
        {{100, 100, -79, 500}, false},  // 21 px
        {{100, 100, 1900, 500}, true},  // starts 20 px before the right edge
        {{100, 100, 1899, 500}, false},
        {{100, 100, 500, -80}, true},
        {{100, 100, 500, 1060}, true},
        {{100, 100, 500, 500}, false},
    };
    // The same rule holds up and down: at y = -80 a window 100 high shows 20 pixels, and at y =
    // 1060 there are 1080-1060 = 20 left, so both count as off-screen.
    for (const auto& c : cases) EXPECT_EQ(is_off_screen(c.g, vs), c.off) << format_geometry(c.g);
    EXPECT_FALSE(is_off_screen({100, 100, 99999, 99999}, QRect())) << "no screen known: on-screen";
}

TEST(GeometryText, ClampKeepsTheWindowInsideTheVirtualScreen) {
    const QRect vs(0, 0, 1920, 1080);
    EXPECT_EQ(clamp_into_virtual_screen({-1500, 300}, {560, 400}, vs), QPoint(0, 300));
    // The largest allowed position is the screen size less the window size: 1920-560 = 1360 and
    // 1080-400 = 680.
    EXPECT_EQ(clamp_into_virtual_screen({1800, 900}, {560, 400}, vs), QPoint(1360, 680));
    EXPECT_EQ(clamp_into_virtual_screen({-1500, 300}, {560, 400}, QRect(-1920, 0, 3840, 1080)), QPoint(-1500, 300));
    // A window larger than the screen cannot fit, since 1920-4000 is negative, so its top left
    // corner goes to the screen's.
    EXPECT_EQ(clamp_into_virtual_screen({5000, 5000}, {4000, 2000}, vs), QPoint(0, 0));
    // With no known screen the position comes back unchanged.
    EXPECT_EQ(clamp_into_virtual_screen({5, 5}, {10, 10}, QRect()), QPoint(5, 5));
}

TEST_F(GeometryTest, StoreReplacesOneEntryAndDropsOthersThatAreNotText) {
    update_settings(J{{"WINDOW_GEOMETRIES", {{"chrome_main", "800x600+10+10"}, {"broken", 42}}}});
    // The text is stored as given. Only reading it through get_window_geometry normalises "+-1500"
    // to "-1500".
    set_window_geometry("save_progress_popup", "520x120+-1500+300");
    J all = load_settings();
    EXPECT_EQ(all["WINDOW_GEOMETRIES"],
              (J{{"chrome_main", "800x600+10+10"}, {"save_progress_popup", "520x120+-1500+300"}}));
    EXPECT_EQ(get_window_geometry("save_progress_popup").value_or(""), "520x120-1500+300");
    EXPECT_FALSE(get_window_geometry("broken"));
    EXPECT_FALSE(get_window_geometry("missing"));
}

TEST_F(GeometryTest, WindowStatesAreReadLowerCaseAndStoredAsKnownWords) {
    update_settings(J{{"WINDOW_STATES", {{"chrome_main", "Maximized "}, {"other", "iconic"}}}});
    EXPECT_EQ(get_window_state("chrome_main").value_or(""), "maximized");
    EXPECT_FALSE(get_window_state("other"));
    // Reading and writing treat other words differently: an unknown stored word reads as no state,
    // while an unknown word to be stored becomes "normal". A known word is stored in lower case.
    set_window_state("x", "minimized");
    set_window_state("y", "Zoomed");
    EXPECT_EQ(load_settings()["WINDOW_STATES"]["x"], "normal");
    EXPECT_EQ(load_settings()["WINDOW_STATES"]["y"], "zoomed");
}

// The dialog is returned unshown, so the placement helpers work on a window that has not been on
// screen yet.
std::unique_ptr<QDialog> small_dialog() {
    auto d = std::make_unique<QDialog>();
    auto* l = new QVBoxLayout(d.get());
    l->addWidget(new QLabel(QStringLiteral("The conversation was saved successfully."), d.get()));
    return d;
}

TEST_F(GeometryTest, FloorPlacementUsesAStoredPositionOnAMonitorThatExists) {
    set_screen_metrics_override(monitors(true));
    set_window_geometry("save_progress_popup", "520x120+-1500+300");
    auto d = small_dialog();
    apply_floor_geometry(d.get(), "save_progress_popup", 520, 120);
    // The window spans x from -1500 to -980, fully on the left monitor, so the stored place is
    // kept.
    EXPECT_EQ(d->pos(), QPoint(-1500, 300));
    EXPECT_EQ(get_window_geometry("save_progress_popup").value_or(""), "520x120-1500+300");
}

TEST_F(GeometryTest, FloorPlacementCentresAndRewritesWhenTheMonitorWasRemoved) {
    set_screen_metrics_override(monitors(false));
    set_window_geometry("save_progress_popup", "520x120+-1500+300");
    auto d = small_dialog();
    apply_floor_geometry(d.get(), "save_progress_popup", 520, 120);
    // The real size is read back because 520x120 is a floor and the content may need more. At
    // exactly that size the centre would be (1920-520)/2 = 700 and (1040-120)/2 = 460.
    const QSize s = d->size();
    const QPoint centre((1920 - s.width()) / 2, (1040 - s.height()) / 2);
    EXPECT_EQ(d->pos(), centre);
    auto stored = parse_geometry(get_window_geometry("save_progress_popup").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(QPoint(stored->x, stored->y), centre) << "the off-screen entry is overwritten";
}

TEST_F(GeometryTest, TrackedWindowStoresItsLastPositionWhenDestroyed) {
    set_screen_metrics_override(monitors(false));
    auto d = small_dialog();
    apply_floor_geometry(d.get(), "notice", 520, 120);
    d->show();
    d->move(333, 222);
    // Lets the move reach the window before it is destroyed, as the last position is what gets
    // stored.
    test::pump_events(20);
    d.reset();
    auto g = parse_geometry(get_window_geometry("notice").value_or(""));
    ASSERT_TRUE(g);
    EXPECT_EQ(QPoint(g->x, g->y), QPoint(333, 222));
}

TEST_F(GeometryTest, FullPlacementFallsBackToTheDefaultWhenNotVisible) {
    set_screen_metrics_override(monitors(false));
    struct Case {
        const char* stored;
        const char* used;
    } cases[] = {
        {"400x300+100+100", "400x300+100+100"},
        {"400x300+-3000+100", "640x480+50+60"},
        {"garbage", "640x480+50+60"},
        {nullptr, "640x480+50+60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "none");
        // Every case replaces the whole table. The case without a text writes an empty one, so
        // nothing remains from the case before.
        update_settings(J{{"WINDOW_GEOMETRIES", c.stored ? J{{"pdf_install_progress", c.stored}} : J::object()}});
        auto d = small_dialog();
        // Returns the text that was really used. At x = -3000 a window 400 wide ends at -2600, off
        // every monitor, so the default is used, as it is for unreadable or absent text.
        EXPECT_EQ(apply_saved_geometry(d.get(), "pdf_install_progress", "640x480+50+60"), c.used);
        // The test never calls show(), so the placement helper itself must show the dialog.
        EXPECT_TRUE(d->isVisible());
        auto used = parse_geometry(c.used);
        EXPECT_EQ(d->size(), QSize(used->w, used->h));
        EXPECT_EQ(d->pos(), QPoint(used->x, used->y));
    }
}

TEST_F(GeometryTest, DefaultCentreUsesTheWorkAreaOrElseTheScreen) {
    set_screen_metrics_override(monitors(false));
    EXPECT_EQ(default_geom_primary_center(520, 120), "520x120+700+460");
    ScreenMetrics no_work_area = monitors(false);
    no_work_area.primary_work_area.reset();
    set_screen_metrics_override(no_work_area);
    // Without a work area the full height of 1080 counts. Odd sizes leave halves that are not cut
    // off: (1920-521)/2 = 699.5 gives 700 and (1080-121)/2 = 479.5 gives 480.
    EXPECT_EQ(default_geom_primary_center(521, 121), "521x121+700+480");
}

}  // namespace
}  // namespace ludra
