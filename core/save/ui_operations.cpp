// SPDX-License-Identifier: MIT
#include "core/save/ui_operations.hpp"

#include "core/base/message_boxes.hpp"
#include "core/i18n/i18n.hpp"
#include "core/platform/platform.hpp"

#include <exception>
#include <thread>

namespace ludra {

// Gives the screen interface its base behaviour: the notices go through the virtual show_message,
// so a derived class that overrides it receives them too. The saving dialog has no window here; it
// ignores its texts and hands the work to run_on_save_worker, which blocks the caller until a
// separate thread has ended.
void UiOperations::show_message(MessageKind kind, const std::string& title, const std::string& message) {
    const unsigned flags = kind == MessageKind::Error ? 16 : kind == MessageKind::Warning ? 48 : 64;
    show_native_message(title, message, flags);
}

void UiOperations::show_pdf_dependency_warning() {
    show_message(MessageKind::Warning, t("pdf.warn.title", "Ludra"), t("pdf.warn.message"));
}

void UiOperations::show_save_complete_notice(const std::string& note) {
    if (!note.empty()) show_message(MessageKind::Warning, t("continue.title", "Ludra"), note);
}

void UiOperations::show_no_messages_notice() {
    show_message(MessageKind::Info, t("ok.title", "Ludra"), t("no_messages_found.body"));
}

void UiOperations::run_with_saving_dialog(const std::function<void()>& work, const std::string&, const std::string&) {
    run_on_save_worker(work);
}

void run_on_save_worker(const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread worker([&] {
        platform::set_current_thread_name("ludra-save");
        // An exception leaving a thread's function would end the program through std::terminate.
        try {
            work();
        } catch (...) {
            failure = std::current_exception();  // raised again on the caller's thread
        }
    });
    // The thread uses `work` and `failure` by reference, so both must outlive it; after the join
    // `failure` can be read without a lock.
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ludra
