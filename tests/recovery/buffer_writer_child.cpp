// SPDX-License-Identifier: MIT
// A capture that never ends: opens a buffer in the folder given as the first
// argument and writes batches that grow by one message each, reporting
// "done N" on standard output after batch N has been written. The kill test
// ends it with SIGKILL at random moments.
#include "core/recovery/crash_buffer.hpp"

#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace ludra;
    if (argc < 2) return 2;
    BufferManager m("claude", argv[1], true, std::nullopt, std::nullopt);
    auto h = m.open(std::string("kill-test"), {"Kill test", "https://claude.ai/chat/kill-test"});
    if (!h) return 3;
    MessageList messages;
    for (int n = 1;; ++n) {
        MessageRecord r;
        r.role = n % 2 ? "user" : "assistant";
        r.msg_id = "m" + std::to_string(n);
        // Long enough that a batch takes several writes of the kernel's pages.
        r.text = "message " + std::to_string(n) + " " + std::string(static_cast<std::size_t>(200 + (n * 37) % 900), 'x');
        messages.push_back(std::move(r));
        if (!m.write_batch(&*h, messages, std::to_string(n) + ":t:" + std::to_string(n))) return 4;
        std::string line = "done " + std::to_string(n) + "\n";
        if (::write(1, line.data(), line.size()) < 0) return 5;
    }
}
