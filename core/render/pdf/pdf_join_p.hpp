// SPDX-License-Identifier: MIT
// Joins PDF documents that cairo wrote for the runs of one document's pages
// into one PDF: the pages of all parts in their places under one page tree, with
// the catalog and document information (title, creator, dates) of the
// first part. The objects of later parts are renumbered after those of the
// first; their dictionaries are rewritten and their streams copied byte for
// byte, so nothing is decoded or compressed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::pdf {

struct PdfPart {
    std::string_view bytes;
    // The place (0-based) in the joined document of each of the part's pages,
    // in the part's own order.
    std::vector<int> places;
};

// The joined document, or nothing when a part is not in the shape written
// by cairo (one classic cross-reference table, a flat page tree, objects of
// generation 0 and no encryption) or the places do not number every page
// of the parts once.
std::optional<std::string> join_pdf_parts(const std::vector<PdfPart>& parts);

}  // namespace ludra::pdf
