// SPDX-License-Identifier: MIT
// Hidden temporaries that a killed save can leave beside its outputs, and
// their removal at start-up.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ludra {

// Whether `name` is exactly one of the names the program gives an output
// while writing it:
//   ".<file>.<12 hex>.part"               text output (where nameless files are missing)
//   ".<base>[.<hex>].pdf.part"            finished PDF waiting for its name
//   ".<base>[.<hex>].pdf.part.<12 hex>.tmp"  PDF being written (same fallback)
bool is_output_temporary_name(std::string_view name);

// Removes such files, when last written more than `min_age` before `now`,
// from the format folders of `save_dir`: a format's own sub-folder with the
// folders the program nests in it (four levels: temporary, group and code
// chat, project); a folder the user named for a format only with the
// sub-folders saves go to now. Nothing else is looked at; links are not
// followed. Returns the number removed. Never throws.
int remove_stale_output_temporaries(const std::filesystem::path& save_dir,
                                    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now(),
                                    std::chrono::seconds min_age = std::chrono::hours(1));

}  // namespace ludra
