// SPDX-License-Identifier: MIT
// The small sections: language, appearance, save location, quick switches,
// body header and the update-check switch.
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"
#include "core/i18n/i18n.hpp"
#include "core/ui_helpers/theme.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace ludra {
namespace {

using J = SettingsMap;

// Builds the small sections of the settings window and ties their widgets to the settings model.
// Each builder follows one path: read the persisted value through stored(), set the widget, then
// connect its signal, so that filling in the initial value stages nothing. Later changes go to the
// model with stage(), while language and theme also take effect at once in the open windows. The
// handlers keep a reference to the SettingsContext, which must therefore outlive the widgets.
// stored() returns a null value for a missing key, so callers test the type before reading a
// string.
J stored(const SettingsContext& ctx, const char* key) {
    const J& p = ctx.model.persisted();
    auto it = p.find(key);
    return it == p.end() ? J() : *it;
}

// addWidget() moves the items under the new box, whatever parent they had. The stretch at the end
// takes the spare width and keeps them to the left.
QWidget* hbox(QWidget* parent, std::initializer_list<QWidget*> items, int spacing = 6, bool stretch = true) {
    auto* box = new QWidget(parent);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    for (QWidget* w : items) h->addWidget(w);
    if (stretch) h->addStretch(1);
    return box;
}

// A switch staged as a flag on every change.
QCheckBox* add_switch(SettingsContext& ctx, const char* key, const char* label_key, const QString& object) {
    const bool on = str_bool(stored(ctx, key));
    QCheckBox* box = ctx.check(label_key, on);
    box->setObjectName(object);
    // The model gets the starting state as well, so its variable is right even if the user never
    // touches the switch. This does not stage anything.
    ctx.model.set_bool_var(key, on);
    // The key is copied into the lambda as a string, so the handler does not depend on the
    // caller's pointer staying valid.
    QObject::connect(box, &QCheckBox::toggled, box, [&ctx, key = std::string(key)](bool checked) {
        ctx.model.set_bool_var(key, checked);
        ctx.model.stage(key, checked);
    });
    return box;
}

}  // namespace

void build_language_section(SettingsContext& ctx) {
    ctx.heading("settings.language", 0, 4);
    auto* combo = new QComboBox(ctx.content);
    combo->setObjectName(QStringLiteral("language_combo"));
    combo->addItem(QStringLiteral("ja"), QStringLiteral("ja"));
    combo->addItem(QStringLiteral("en"), QStringLiteral("en"));
    // Any value other than "en" selects the first entry, ja.
    combo->setCurrentIndex(ctx.model.lang_val == "en" ? 1 : 0);
    combo->setMinimumWidth(ctx.char_width(10));
    auto* hint = new QLabel(ctx.content);
    hint->setObjectName(QStringLiteral("language_hint"));
    // Kept as a function because it runs twice over: once now and again on each relabel, when the
    // language names must be looked up anew.
    auto relabel_hint = [hint] {
        hint->setText(QStringLiteral("ja=") + tq("settings.language.ja") + QStringLiteral(" / en=") +
                      tq("settings.language.en"));
    };
    relabel_hint();
    ctx.on_relabel(hint, relabel_hint);
    ctx.add_row(hbox(ctx.content, {combo, hint}, 10), 2, 6);
    // Connected after setCurrentIndex(), or opening the window would already stage a language and
    // switch the override.
    QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), combo, [&ctx, combo](int) {
        const std::string code = combo->currentData().toString().toStdString();
        // The model is updated before set_lang_override(), so code that runs during the
        // relabelling finds the new language there.
        ctx.model.lang_val = code;
        ctx.model.stage("LANGUAGE", code);
        // Every window that listens relabels itself now, this one included.
        set_lang_override(code);
    });
}

void build_appearance_section(SettingsContext& ctx) {
    ctx.heading("settings.appearance", 4, 4);
    auto* combo = new QComboBox(ctx.content);
    combo->setObjectName(QStringLiteral("theme_combo"));
    static const char* const names[] = {"flatly", "darkly", "cyborg", "superhero"};
    for (const char* n : names) combo->addItem(QString::fromLatin1(n), QString::fromLatin1(n));
    // The order is the stored setting, then the environment variable, then flatly. A stored value
    // that is blank or not a string falls through to the next.
    std::string initial;
    if (J v = stored(ctx, "LUDRA_TTK_THEME"); v.is_string()) initial = trim(v.get<std::string>());
    if (initial.empty()) initial = trim(get_env("LUDRA_TTK_THEME").value_or(""));
    if (initial.empty()) initial = "flatly";
    int index = combo->findData(qs(initial));
    if (index < 0) {
        // A theme outside the four names gets an entry of its own, so the combo shows what is
        // configured. It becomes the fifth item, and count() - 1 gives index 4.
        combo->addItem(qs(initial), qs(initial));
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
    combo->setMinimumWidth(ctx.char_width(14));
    auto* hint = ctx.label("settings.appearance.theme.hint");
    ctx.grey(hint);
    ctx.add_row(hbox(ctx.content, {combo, hint}, 10), 2, 6);
    QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), combo, [&ctx, combo](int) {
        const std::string theme = combo->currentData().toString().toStdString();
        ctx.model.stage("LUDRA_TTK_THEME", theme);
        // Staging records the choice for saving; this call applies it to the open windows straight
        // away.
        switch_theme_everywhere(ctx, theme);
    });
}

void build_save_location_section(SettingsContext& ctx) {
    ctx.heading("settings.section.quick", 0, 2, 2);
    ctx.heading("settings.save_location.header", 2, 4);
    QLabel* caption = ctx.label("settings.text.save_directory");
    caption->setWordWrap(true);
    ctx.add_row(caption, 0, 2);
    ctx.add_row(add_switch(ctx, "USE_LUDRA_LOG_SUBFOLDER", "settings.flag.use_ludra_log_subfolder",
                           QStringLiteral("use_ludra_log_subfolder")),
                2, 2);
    auto* entry = new QLineEdit(ctx.content);
    entry->setObjectName(QStringLiteral("save_dir_entry"));
    std::string dir;
    if (J v = stored(ctx, "SAVE_DIRECTORY"); v.is_string()) dir = v.get<std::string>();
    entry->setText(qs(dir));
    // Set by hand because setText() above ran before textChanged was connected.
    ctx.model.save_directory = dir;
    QPushButton* browse = ctx.button("settings.browse");
    browse->setObjectName(QStringLiteral("save_dir_browse"));
    QPushButton* reset = ctx.button("settings.details.reset");
    reset->setObjectName(QStringLiteral("save_dir_reset"));
    set_button_colour_role(reset, "secondary");
    auto* row = new QWidget(ctx.content);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    h->addWidget(entry, 1);
    h->addWidget(browse);
    h->addSpacing(4);
    h->addWidget(reset);
    ctx.add_row(row, 2, 6);
    // Follows every keystroke, untrimmed, so the model holds the current text even before editing
    // has finished. Staging is left to the next handler.
    QObject::connect(entry, &QLineEdit::textChanged, entry,
                     [&ctx](const QString& text) { ctx.model.save_directory = text.toStdString(); });
    // Qt sends this on Return and on loss of focus, often without a change, so the handler first
    // checks whether there is anything to stage.
    QObject::connect(entry, &QLineEdit::editingFinished, entry, [&ctx, entry] {
        const std::string text = trim(entry->text().toStdString());
        auto staged = ctx.model.staged_value("SAVE_DIRECTORY");
        // Counts only while nothing is staged. With "/a" stored, typing "/a " stages nothing; but
        // once "/b" is staged, going back to "/a" must be staged to replace it.
        const bool same_as_stored = !staged && text == trim(stored(ctx, "SAVE_DIRECTORY").is_string()
                                                                ? stored(ctx, "SAVE_DIRECTORY").get<std::string>()
                                                                : std::string());
        if (same_as_stored || (staged && staged->is_string() && staged->get<std::string>() == text)) return;
        ctx.model.stage("SAVE_DIRECTORY", text);
    });
    QObject::connect(browse, &QPushButton::clicked, browse, [&ctx, entry] {
        auto chosen = choose_folder(ctx.root, t("settings.select_save_dir"), entry->text().toStdString());
        // No folder was chosen, so the entry and the staged value stay as they are.
        if (!chosen) return;
        entry->setText(qs(*chosen));
        // setText() fires textChanged but not editingFinished, so the new folder has to be staged
        // here.
        ctx.model.stage("SAVE_DIRECTORY", trim(*chosen));
    });
    QObject::connect(reset, &QPushButton::clicked, reset, [&ctx, entry] {
        entry->clear();
        // clear() does not fire editingFinished either. An empty string is staged, which differs
        // from staging nothing: the old folder is to be replaced.
        ctx.model.stage("SAVE_DIRECTORY", "");
    });
}

void build_quick_bool_section(SettingsContext& ctx) {
    const DialogConfig& c = ctx.model.config();
    std::vector<std::pair<const char*, const char*>> switches = {
        {"TITLE_CONFIRM", "settings.flag.title_confirm"},
        {"USE_TEMPORARY_CHAT_SUBFOLDER", "settings.flag.use_temporary_chat_subfolder"}};
    if (c.include_project_subfolder)
        switches.insert(switches.begin() + 1, {"USE_PROJECT_SUBFOLDER", "settings.flag.use_project_subfolder"});
    if (c.include_group_chat_subfolder)
        switches.emplace_back("USE_GROUP_CHAT_SUBFOLDER", "settings.flag.use_group_chat_subfolder");
    if (c.include_code_chat_subfolder)
        switches.emplace_back("USE_CODE_CHAT_SUBFOLDER", "settings.flag.use_code_chat_subfolder");
    for (const auto& [key, label] : switches)
        ctx.add_row(add_switch(ctx, key, label, QStringLiteral("flag_") + QString::fromLatin1(key)), 1, 1);
}

void build_body_settings_section(SettingsContext& ctx) {
    ctx.heading("settings.body.include.header", 12, 4);
    ctx.add_row(add_switch(ctx, "BODY_INCLUDE_TIMESTAMP", "settings.body.include.timestamp",
                           QStringLiteral("body_timestamp")),
                1, 1);
    ctx.add_row(add_switch(ctx, "BODY_INCLUDE_URL", "settings.body.include.url", QStringLiteral("body_url")), 1, 1);
    ctx.add_row(add_switch(ctx, "BODY_INCLUDE_MESSAGE_TIME", "settings.body.include.message_time",
                           QStringLiteral("body_message_time")),
                1, 1);
}

void build_update_check_section(SettingsContext& ctx) {
    ctx.heading("settings.update_check.header", 0, 4);
    ctx.add_row(add_switch(ctx, "UPDATE_CHECK_ENABLED", "settings.flag.update_check_enabled",
                           QStringLiteral("update_check_enabled")),
                1, 1);
    // The dash stays when there is no version function, when it returns nothing or only blanks,
    // and when it throws.
    std::string version = "-";
    try {
        if (ctx.model.config().local_version_fn)
            if (auto v = ctx.model.config().local_version_fn(); v && !trim(*v).empty()) version = trim(*v);
    } catch (...) {
        log_swallowed_exception("Local version could not be read for the settings window");
    }
    auto* line = new QLabel(ctx.content);
    line->setObjectName(QStringLiteral("current_version_label"));
    // Holds its own copy of the version, so a language change rewrites the sentence around it
    // without reading the version again.
    auto relabel = [line, version] {
        line->setText(qs(fill(t("settings.update_check.current_version"), {{"version", version}})));
    };
    relabel();
    ctx.on_relabel(line, relabel);
    ctx.grey(line);
    line->setContentsMargins(18, 0, 0, 0);
    ctx.add_row(line, 0, 8);
}

}  // namespace ludra
