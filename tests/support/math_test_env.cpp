// SPDX-License-Identifier: MIT
// Tests that typeset formulas add this source: like the program, they get an
// application object (the JavaScript engine needs one) and the typesetting
// script bundled into the build tree.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class MathEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* build = std::getenv("LUDRA_BUILD_DIR");
        const auto script = std::filesystem::path(build ? build : ".") / "bin" / "assets" / "tex2svg.js";
        setenv("LUDRA_MATH_SCRIPT", script.c_str(), 0);
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "ludra-math-tests";
            static char* argv[] = {name, nullptr};
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }
    // As in the program, the application object ends before the shared
    // typesetter (which lives until the process ends).
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new MathEnvironment);

}  // namespace
