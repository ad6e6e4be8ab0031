// SPDX-License-Identifier: MIT
// The plain renderers: text and Markdown. Every renderer takes RenderArgs.
#pragma once

#include "core/model/message_model.hpp"
#include "core/settings/settings_store.hpp"

#include <memory>

#include <optional>
#include <string>
#include <string_view>

namespace ludra {

namespace math {
class MathCache;
}

struct RenderArgs {
    std::string title;              // shown inside the document
    std::string url;                // conversation address
    std::string ts;                 // save time as display text
    const MessageList* messages = nullptr;
    std::optional<std::string> tags;  // tag string for the body header
    bool is_temporary_chat = false;
    // The settings of this save, read once; null: read when rendering.
    std::shared_ptr<const SettingsSnapshot> settings;
    // The formulas of this save, typeset once for every format; null: each
    // renderer typesets its own.
    std::shared_ptr<math::MathCache> math;
};

// args.settings, or the settings read now.
std::shared_ptr<const SettingsSnapshot> settings_of(const RenderArgs& args);

// Message heads of the text format: "[n] label" (this edition) or the long
// "----- n. label -----".
enum class TextHeadStyle { Short, Long };

std::string render_text(const RenderArgs& args);
std::string render_text(const RenderArgs& args, TextHeadStyle head);
std::string render_markdown(const RenderArgs& args);

// Markdown links to shopping results ("ibp=oshop") reduced to their text.
std::string reduce_shopping_links(std::string_view text);

}  // namespace ludra
