// SPDX-License-Identifier: MIT
#include "core/dialogs/dialog_test_seam.hpp"

#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <cstdlib>
#include <map>

namespace ludra {
namespace {

// Lets tests answer dialogs by name and observe them being shown. A queued answer is used once and
// takes precedence; in test mode an environment variable serves as the fallback and applies again
// on every call. The queue and the hook live in function-local statics that the setters, the
// readers and the reset share.
std::map<std::string, DialogAnswer>& next_answers() {
    static std::map<std::string, DialogAnswer> m;
    return m;
}

DialogShownHook& shown_hook() {
    static DialogShownHook h;
    return h;
}

int env_delay() {
    auto v = get_env("LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS");
    if (!v) return 300;
    char* end = nullptr;
    long ms = std::strtol(v->c_str(), &end, 10);
    // The whole text must be a number from 0 to 60000: "500" gives 500, while "500ms" and "60001"
    // give 300.
    return end && *end == '\0' && ms >= 0 && ms <= 60000 ? static_cast<int>(ms) : 300;
}

}  // namespace

void set_next_dialog_answer(const std::string& name, DialogAnswer answer) { next_answers()[name] = std::move(answer); }

std::optional<DialogAnswer> parse_dialog_answer(const std::string& spec) {
    DialogAnswer a;
    auto colon = spec.find(':');
    a.action = to_lower_ascii(trim(spec.substr(0, colon)));
    // Only the first colon splits, and the text is kept untrimmed: " OK : a:b" gives action "ok"
    // and text " a:b".
    if (colon != std::string::npos) a.text = spec.substr(colon + 1);
    if (a.action != "ok" && a.action != "cancel" && a.action != "close") return std::nullopt;
    return a;
}

std::optional<DialogAnswer> take_dialog_answer(const std::string& name) {
    auto& m = next_answers();
    if (auto it = m.find(name); it != m.end()) {
        DialogAnswer a = std::move(it->second);
        m.erase(it);
        return a;
    }
    if (!is_test_mode()) return std::nullopt;
    auto env = get_env("LUDRA_TEST_DIALOG_AUTOANSWER");
    if (!env) return std::nullopt;
    for (const auto& item : split(*env, ';')) {
        auto eq = item.find('=');
        if (eq == std::string::npos || trim(item.substr(0, eq)) != name) continue;
        auto a = parse_dialog_answer(item.substr(eq + 1));
        if (a) a->delay_ms = env_delay();
        // The first item with this name decides, even when its answer cannot be parsed and the
        // result is empty.
        return a;
    }
    return std::nullopt;
}

void set_dialog_shown_hook(DialogShownHook hook) { shown_hook() = std::move(hook); }

void notify_dialog_shown(const std::string& name, QWidget* window) {
    if (auto hook = shown_hook()) hook(name, window);
}

void reset_dialog_test_seam() {
    next_answers().clear();
    shown_hook() = nullptr;
}

}  // namespace ludra
