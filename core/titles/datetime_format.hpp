// SPDX-License-Identifier: MIT
// A safe strftime: the C directives, English names whatever the process
// locale, and a clear failure for a format it cannot use.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

// Formats `tm` with the C strftime directives %a %A %b %B %c %C %d %D %e %F
// %g %G %h %H %I %j %m %M %n %p %r %R %S %t %T %u %U %V %w %W %x %X %y %Y %z
// %Z %% (with the E and O modifiers accepted and ignored). Returns none for an
// unknown directive, a lone "%" at the end, or out-of-range fields.
std::optional<std::string> format_datetime(std::string_view format, const std::tm& tm);

// The current local time as a std::tm.
std::tm local_now();

}  // namespace ludra
