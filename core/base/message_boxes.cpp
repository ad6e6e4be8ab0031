// SPDX-License-Identifier: MIT
#include "core/base/message_boxes.hpp"

#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"

#include <mutex>

namespace ludra {
namespace {

std::mutex& box_mutex() {
    static std::mutex m;
    return m;
}
MessageBoxHandler& box_handler() {
    static MessageBoxHandler h;
    return h;
}

const char* kind_of(unsigned flags) {
    switch (flags & 0xF0) {
        case 16: return "error";
        case 48: return "warning";
        default: return "info";
    }
}

// Without a window a message only informs (true); a question is never
// answered yes on the user's behalf (false).
bool show_box(const std::string& kind, const std::string& title, const std::string& message) {
    const bool headless_answer = kind != "question";
    // Always visible on the console and in the log, whatever the mode.
    log_info("Message box (" + kind + "): " + title + "\n" + message);
    MessageBoxHandler h;
    {
        std::lock_guard lock(box_mutex());
        h = box_handler();
    }
    try {
        if (h && platform::has_display()) return h(kind, title, message);
        if (auto answer = platform::native_message_box(kind, title, message)) return *answer;
    } catch (...) {
        log_swallowed_exception("The message box could not be shown");
    }
    return headless_answer;
}

}  // namespace

void set_message_box_handler(MessageBoxHandler handler) {
    std::lock_guard lock(box_mutex());
    box_handler() = std::move(handler);
}

void show_native_message(const std::string& title, const std::string& message, unsigned flags) {
    show_box(kind_of(flags), title, message);
}

bool confirm_yes_no_native(const std::string& title, const std::string& message) {
    return show_box("question", title, message);
}

}  // namespace ludra
