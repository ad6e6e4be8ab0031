# SPDX-License-Identifier: MIT
# All third-party discovery lives here, so a Windows (vcpkg) build can swap
# targets in one place. Everything else links the ludra::dep_* aliases.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Test Svg)
find_package(KF5SyntaxHighlighting REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
# SQLite with FTS5 (built into Debian's libsqlite3) for the search index.
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
# The JavaScript engine that runs the math typesetting script.
find_package(Qt5 5.15 REQUIRED COMPONENTS Qml)

pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf cairo-png cairo-ft)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo pangoft2 fontconfig)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SIMDJSON IMPORTED_TARGET simdjson)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
# Compression of the texts the search index keeps for its snippets.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# cmark-gfm's pkg-config file names only the core library; the extensions
# live in a second library that must be linked too.
find_library(CMARK_GFM_EXTENSIONS_LIB NAMES cmark-gfm-extensions REQUIRED)

function(ludra_dep_alias name)
  add_library(ludra_dep_${name} INTERFACE)
  target_link_libraries(ludra_dep_${name} INTERFACE ${ARGN})
  add_library(ludra::dep_${name} ALIAS ludra_dep_${name})
endfunction()

ludra_dep_alias(json nlohmann_json::nlohmann_json)
ludra_dep_alias(fmt fmt::fmt)
ludra_dep_alias(threads Threads::Threads)
ludra_dep_alias(curl CURL::libcurl)
ludra_dep_alias(crypto OpenSSL::Crypto)
ludra_dep_alias(icu ICU::uc ICU::i18n)
# httplib's pkg-config flags change class layouts: always compile with them.
ludra_dep_alias(httplib PkgConfig::HTTPLIB)
ludra_dep_alias(zip PkgConfig::LIBZIP)
ludra_dep_alias(zlib ZLIB::ZLIB)
ludra_dep_alias(sqlite SQLite::SQLite3)
ludra_dep_alias(zstd PkgConfig::ZSTD)
ludra_dep_alias(cairo PkgConfig::CAIRO PkgConfig::PANGOCAIRO)
ludra_dep_alias(cmark PkgConfig::CMARK_GFM ${CMARK_GFM_EXTENSIONS_LIB})
ludra_dep_alias(highlight KF5::SyntaxHighlighting)
ludra_dep_alias(qtgui Qt5::Core Qt5::Gui)
ludra_dep_alias(qtwidgets Qt5::Widgets Qt5::Svg)
ludra_dep_alias(qttest Qt5::Test)
ludra_dep_alias(qml Qt5::Qml)
ludra_dep_alias(rsvg PkgConfig::RSVG)
ludra_dep_alias(gtest GTest::gtest GTest::gtest_main)
if(SIMDJSON_FOUND)
  ludra_dep_alias(simdjson PkgConfig::SIMDJSON)
endif()
