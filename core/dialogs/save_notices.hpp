// SPDX-License-Identifier: MIT
// Notices at the end of a save: the completion notice, which closes by itself
// after 2 s (or at once when the browser goes away; one with a note stays
// longer), and the warning that PDF
// output was chosen but cannot be produced on this computer.
#pragma once

#include <functional>
#include <string>

namespace ludra {

struct SaveNoticeOptions {
    int close_after_ms = 2000;
    int browser_check_ms = 500;
    std::function<bool()> browser_alive;  // empty: the profile's Chrome (browser_alive)
    // Something the user must read (the save lacks the capture's last
    // seconds): shown under the notice, which then stays note_close_after_ms
    // and does not go with the browser.
    std::string note;
    int note_close_after_ms = 10000;
};

// Returns when the notice has gone; every failure is swallowed.
void show_save_complete_notice(const SaveNoticeOptions& options = {});

// Tells which packages bring PDF support (Linux has no installer to offer).
void show_pdf_dependency_warning();
// Its text in the current language.
std::string pdf_dependency_text();

}  // namespace ludra
