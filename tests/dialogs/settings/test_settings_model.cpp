// SPDX-License-Identifier: MIT
// The settings window's model without widgets: staging and the environment,
// what Apply writes, the close-box comparison, formats put together from
// parts, the title preview and the tag draft read from stored settings.
#include "core/base/text_util.hpp"
#include "core/dialogs/settings/settings_model.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// Staging writes process-wide variables and the language override, so both are reset around each
// test. Otherwise a value staged by one test would be what the next one finds at opening.
class SettingsModelTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    void SetUp() override {
        register_shared_translations();
        // A variable inherited from the shell would count as the text at opening, and the checks
        // that a name is unset after a cancel would then fail.
        for (const auto& name : restored_env_names(DialogConfig{})) unset_env(name);
    }
    void TearDown() override {
        for (const auto& name : restored_env_names(DialogConfig{})) unset_env(name);
        set_lang_override(std::nullopt);
    }
    // Overlays the test's values on a copy of the loaded settings. Keys a test doesn't name keep
    // their loaded values, and nothing is written back to the store.
    SettingsModel model(J stored = J::object()) {
        J s = load_settings();
        for (auto it = stored.begin(); it != stored.end(); ++it) s[it.key()] = it.value();
        return SettingsModel(DialogConfig{}, s);
    }
};

// The two readers of a flag disagree on purpose-made rows: norm_flag takes 2, "yes" and "maybe" as
// on, while str_bool accepts just true, 1, "1" and "true" in any case with spaces around it.
// Swapping one for the other would flip such stored values.
TEST(SettingsNormalisers, Table) {
    struct FlagCase {
        J value;
        bool flag, str;
    } flags[] = {{true, true, true},      {J(1), true, true},      {J(2), true, false},  {"yes", true, false},
                 {" TRUE ", true, true},  {"off", false, false},   {"", false, false},   {"maybe", true, false},
                 {J(), false, false},     {J(0), false, false},    {"1", true, true}};
    for (const auto& c : flags) {
        EXPECT_EQ(norm_flag(c.value), c.flag) << c.value.dump();
        EXPECT_EQ(str_bool(c.value), c.str) << c.value.dump();
    }
    // The result doesn't follow the input's order, unknown names such as "doc" drop out, and a
    // repeated "html" is kept once.
    EXPECT_EQ(norm_output_formats("PDF, md"), (std::vector<std::string>{"md", "pdf"}));
    EXPECT_EQ(norm_output_formats(J::array({"pdf", "html", "doc", "html"})), (std::vector<std::string>{"html", "pdf"}));
    EXPECT_TRUE(norm_output_formats(J()).empty());
    // Commas and line breaks both separate, and the empty pieces after "c" are dropped.
    EXPECT_EQ(norm_text_list("a, b\nc,,"), (std::vector<std::string>{"a", "b", "c"}));
    // A blank pattern gives no value rather than an empty one, so the caller can choose its own
    // default.
    EXPECT_FALSE(norm_tag_pattern("  "));
    EXPECT_EQ(norm_tag_pattern("【{tag}】").value_or(""), "【{tag}】");
    EXPECT_EQ(env_text_of(true), "1");
    EXPECT_EQ(env_text_of(J::array({"html", "md"})), "html,md");
}

TEST_F(SettingsModelTest, StagingMirrorsIntoTheEnvironmentAndCancelRestoresIt) {
    // Set before the model is built, because this is the text a cancel has to bring back.
    set_env("OUTPUT_FORMATS", "html");
    auto m = model({{"TITLE_CONFIRM", false}, {"LANGUAGE", "ja"}, {"TITLE_SEPARATOR", "-"}});
    // Puts the stored values into the environment before anything is staged: a stored false
    // becomes the text "0", not an unset variable.
    m.align_environment();
    EXPECT_EQ(get_env("TITLE_CONFIRM").value_or(""), "0");
    EXPECT_EQ(get_env("TITLE_SEPARATOR").value_or(""), "-");
    EXPECT_EQ(get_env("OUTPUT_FORMATS").value_or(""), "html");  // no such key: its text at opening

    m.stage("TITLE_CONFIRM", true);
    // A slash would split the file name into folders, so the staged value holds the full-width
    // form instead.
    m.stage("TITLE_SEPARATOR", "a/b");
    // The list is staged as one comma text, and its blank entry is left out.
    m.stage("OUTPUT_FORMAT", J::array({"html", " ", "md"}), true, true);
    m.stage("LANGUAGE", "en");
    // The override is set here and not by the model, yet the restore must still bring back the
    // stored "ja".
    set_lang_override("en");
    EXPECT_EQ(get_env("TITLE_CONFIRM").value_or(""), "1");
    EXPECT_EQ(m.staged_value("TITLE_SEPARATOR").value_or(J()), "a／b");
    EXPECT_EQ(m.staged_value("OUTPUT_FORMAT").value_or(J()), "html,md");
    EXPECT_TRUE(m.dirty());
    EXPECT_EQ(get_lang(), "en");

    m.restore_environment();
    EXPECT_FALSE(get_env("TITLE_CONFIRM"));  // as before opening: unset
    EXPECT_FALSE(get_env("TITLE_SEPARATOR"));
    EXPECT_EQ(get_env("OUTPUT_FORMATS").value_or(""), "html");
    EXPECT_EQ(get_lang(), "ja");

    // A save folder given by the environment is the default folder: an empty
    // stored folder leaves it alone.
    set_env("SAVE_DIRECTORY", "/srv/saves");
    auto kept = model({{"SAVE_DIRECTORY", ""}});
    kept.align_environment();
    EXPECT_EQ(get_env("SAVE_DIRECTORY").value_or(""), "/srv/saves");
}

TEST_F(SettingsModelTest, ValuesToWrite) {
    auto m = model();
    // Three of the four flags are set, and the three names expected below come out as a list
    // although a plain text is staged for the same key.
    m.formats = std::array<bool, 4>{true, false, true, true};
    m.stage("OUTPUT_FORMAT", "html,md,pdf", false);
    m.stage("LUDRA_TTK_THEME", "darkly");
    m.save_directory = "  /tmp/out  ";
    // The language is written in lower case, and the folder above loses its outer spaces.
    m.lang_val = "EN";
    m.pdf_settings = pdf_settings_from(load_settings());
    m.tag_draft.list = {"A", "B"};
    m.tag_draft.enabled = {"B"};
    m.tag_draft.pattern = "【x】";  // no placeholder
    // This flag decides whether the draft's keys are written at all; the clean model at the end
    // shows the other case.
    m.tag_draft.dirty = true;
    const J out = m.collect_values_to_write();
    EXPECT_EQ(out["OUTPUT_FORMAT"], J::array({"html", "md", "pdf"}));  // the schema's list, not the staged text
    EXPECT_EQ(out["LUDRA_TTK_THEME"], "darkly");
    EXPECT_EQ(out["SAVE_DIRECTORY"], "/tmp/out");
    EXPECT_EQ(out["LANGUAGE"], "en");
    EXPECT_EQ(out["TAG_PATTERN"], "{tag}");
    EXPECT_EQ(out["TAG_ENABLED"], J::array({"B"}));
    EXPECT_EQ(out["TAG_APPLY_TO_BODY_TITLE"], true);  // the draft has none: the edition's default
    EXPECT_EQ(out["PDF_MARGIN_MM"], "20.0");

    auto clean = model();
    EXPECT_FALSE(clean.collect_values_to_write().contains("TAG_LIST"));  // an untouched draft is not written
}

TEST_F(SettingsModelTest, UnsavedChangesCompareByValue) {
    auto m = model({{"TITLE_CONFIRM", false}});
    m.set_bool_var("TITLE_CONFIRM", false);
    // The controls are filled before the baseline is taken. In the other order, filling them would
    // itself look like a change.
    m.formats = std::array<bool, 4>{true, false, false, false};
    m.take_close_baseline();
    EXPECT_FALSE(m.has_unsaved_changes());

    // A toggle changes both the control's value and the staged one, so both have to go back before
    // the comparison is clean again.
    m.set_bool_var("TITLE_CONFIRM", true);
    m.stage("TITLE_CONFIRM", true);
    EXPECT_TRUE(m.has_unsaved_changes());
    m.set_bool_var("TITLE_CONFIRM", false);
    m.stage("TITLE_CONFIRM", false);
    EXPECT_FALSE(m.has_unsaved_changes());  // toggled and back

    m.stage("LUDRA_TTK_THEME", "darkly");  // a key the baseline lacks: read from the stored map
    EXPECT_TRUE(m.has_unsaved_changes());
    // "flatly" is the loaded value, so the key counts as unchanged although it is still staged.
    m.stage("LUDRA_TTK_THEME", "flatly");
    EXPECT_FALSE(m.has_unsaved_changes());

    // The draft's dirty flag stays untouched here: the comparison looks at the list itself.
    m.tag_draft.list.push_back("new");
    EXPECT_TRUE(m.has_unsaved_changes());
}

// Each row is parsed, loses the unticked codes and is rebuilt. "%Y-%m-%d" without "%Y" gives
// "%m-%d" with its own separator. With every code gone the result is the full default "%Y_%m_%d",
// which ignores the parsed "-". A 12-hour "%I" comes back as "%H".
TEST(SettingsFormats, PartsReadAndRebuilt) {
    struct Case {
        const char* format;
        bool time;
        std::vector<std::string> untick;
        const char* rebuilt;
        const char* separator;
    } cases[] = {
        {"%Y-%m-%d", false, {"%Y"}, "%m-%d", "-"},
        {"%Y-%m-%d", false, {"%Y", "%m", "%d"}, "%Y_%m_%d", "-"},
        {"%d.%m.%Y", false, {}, "%d.%m.%Y", "."},
        {"%I:%M", true, {}, "%H:%M", ":"},
        {"%H%M%S", true, {"%S"}, "%H%M", ""},
        {"", true, {}, "%H%M%S", ""},
    };
    for (const auto& c : cases) {
        FormatParts p = parse_format_parts(c.format, c.time);
        EXPECT_EQ(p.separator, c.separator) << c.format;
        // Removing a code from the order is all that unticking means to build_format; the
        // separator stays as parsed.
        for (const auto& u : c.untick) p.order.erase(std::remove(p.order.begin(), p.order.end(), u), p.order.end());
        EXPECT_EQ(build_format(p, c.time), c.rebuilt) << c.format;
    }
}

TEST(SettingsPreview, UsesTheFileNameGrammar) {
    std::tm now{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2025, 03:04:05.
    now.tm_year = 125;
    now.tm_mon = 0;
    now.tm_mday = 2;
    now.tm_hour = 3;
    now.tm_min = 4;
    now.tm_sec = 5;
    struct Case {
        std::vector<std::string> parts;
        const char* separator;
        std::vector<std::string> tags;
        bool tail, shown;
        const char* expected;
    } cases[] = {
        {{"date", "title"}, "_", {"A", "B"}, true, true, "2025_01_02_Title【A】【B】"},
        {{"date", "title"}, "_", {"A", "B"}, false, true, "【A】【B】2025_01_02_Title"},
        {{"date", "title"}, "_", {"A"}, true, false, "2025_01_02_Title"},
        {{"title", "date"}, "", {}, true, true, "Title2025_01_02"},
        {{"date", "time", "project", "title"}, " - ", {}, true, true, "2025_01_02 - 030405 - Project - Title"},
        {{}, "_", {}, true, true, "2025_01_02_030405_Project_Title"},  // nothing ticked: every part
    };
    for (const auto& c : cases) {
        PreviewInput in;
        in.ticked_parts = c.parts;
        in.separator = c.separator;
        in.date_format = "%Y_%m_%d";
        in.time_format = "%H%M%S";
        in.title_sample = "Title";
        in.project_sample = "Project";
        in.tags = c.tags;
        // The pattern is applied to each tag in turn, so A and B give 【A】【B】, joined to the name
        // without the separator at either end.
        in.pattern = "【{tag}】";
        in.tail = c.tail;
        in.tags_shown = c.shown;
        EXPECT_EQ(build_title_preview(in, now), c.expected);
    }
}

TEST_F(SettingsModelTest, TagDraftFromStoredSettings) {
    J s = {{"TAG_LIST", "x, y\nz"},
           {"TAG_ENABLED", J::array({"z", "x"})},
           {"SELECTION_ORDER", J::array({" z ", "date", "nope"})},
           {"TAG_POSITION", "HEAD"}};
    // The file-name parts come first, then the ticked tags. " z " is matched after trimming,
    // "nope" is neither part nor tag and drops out, "y" is not ticked, and "title" and "x" are
    // added though the stored order lacks them.
    TagDraft d = tag_draft_from_settings(s, {"date", "title"});
    EXPECT_EQ(d.list, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(d.selection_order, (std::vector<std::string>{"date", "title", "z", "x"}));
    EXPECT_EQ(d.position, "head");
    // The stored map has no such key, so the true comes from the default.
    EXPECT_TRUE(d.apply_to_filename.value_or(false));

    // A missing TAG_ENABLED ticks every tag, as the saves read it.
    TagDraft all = tag_draft_from_settings(J{{"TAG_LIST", J::array({"a", "b"})}, {"TAG_POSITION", "middle"}}, {"title"});
    EXPECT_EQ(all.enabled, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(all.selection_order, (std::vector<std::string>{"title", "a", "b"}));
    // A position that isn't recognised falls back to the tail.
    EXPECT_EQ(all.position, "tail");
    // An empty list ticks none.
    TagDraft none = tag_draft_from_settings(J{{"TAG_LIST", J::array({"a"})}, {"TAG_ENABLED", J::array()}}, {});
    EXPECT_TRUE(none.enabled.empty());
}

}  // namespace
}  // namespace ludra
