// SPDX-License-Identifier: MIT
// A private X server (Xvfb) for tests that need real windows.
#pragma once

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ludra::test {

class XvfbServer {
public:
    // Starts Xvfb with one screen of `screen` ("1280x720x24"); check ok().
    explicit XvfbServer(const std::string& screen = "1280x720x24");
    ~XvfbServer();
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

}  // namespace ludra::test
