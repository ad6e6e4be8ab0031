// SPDX-License-Identifier: MIT
#include "core/render/math/math_svg.hpp"

#include <QRegularExpression>
#include <QString>
#include <QXmlStreamReader>

#include <array>
#include <cstdlib>
#include <string>

namespace ludra::math {
namespace {

// Rewrites a formula's SVG from an allowlist and reads its size. clean_svg streams the input
// through an XML reader and builds new text: tags, attributes and style properties get through
// when a rule here names them and their value passes a character check, so something unknown is
// lost rather than kept. svg_metrics is a separate pass that stops at the root tag and takes the
// ex sizes, the baseline depth and the view box from its attributes. Both answer nullopt for input
// they cannot use, and they share nothing but constant tables and patterns.
constexpr std::array kElements = {
    "svg", "g", "path", "rect", "line", "polyline", "polygon", "circle", "ellipse", "text", "tspan", "defs", "use",
};
// Elements whose tags go but whose content stays.
constexpr std::array kUnwrapped = {"a", "switch"};

// href and xlink:href are absent because clean_svg tests for them first, under a narrower rule;
// adding them here would change nothing.
constexpr std::array kAttributes = {
    "xmlns", "xmlns:xlink", "width", "height", "viewBox", "preserveAspectRatio", "style", "transform", "d",
    "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "points", "fill", "stroke", "stroke-width",
    "stroke-dasharray", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit", "stroke-opacity", "fill-opacity",
    "opacity", "font-size", "font-family", "font-style", "font-weight", "text-anchor", "overflow", "id",
};

// Entries must be lower case, since clean_style lowers a property's name before looking it up.
// Without vertical-align, cleaned text would give svg_metrics no baseline and depth_ex would stay
// 0.
constexpr std::array kStyleProperties = {
    "vertical-align", "margin-left", "margin-right", "margin-top", "margin-bottom", "min-width", "max-width",
    "width", "height", "fill", "stroke", "stroke-width", "color", "opacity", "font-style", "font-weight",
};

// The comparison is exact and case-sensitive: "viewBox" is found, "viewbox" is not.
template <std::size_t N>
bool listed(const std::array<const char*, N>& list, const QString& name) {
    for (const char* n : list)
        if (name == QLatin1String(n)) return true;
    return false;
}

// Plain values only: numbers, lengths, names, "#hex" and spaces or commas;
// nothing that calls a function ("url(…)", "expression(…)") or escapes.
bool plain_value(const QString& v) {
    static const QRegularExpression re(QStringLiteral("^[-+0-9a-zA-Z.#% ,]*$"));
    return re.match(v).hasMatch();
}

// An attribute value that refers outside the picture is dropped; "url(#id)"
// points inside it and stays.
bool safe_attribute_value(const QString& name, const QString& v) {
    if (name == QLatin1String("xmlns") || name == QLatin1String("xmlns:xlink")) return true;
    // These values may hold characters that plain_value refuses, such as the quotes in a
    // font-family. Except in a transform, an opening parenthesis still rules them out, so no
    // function call gets through.
    if (name == QLatin1String("d") || name == QLatin1String("transform") || name == QLatin1String("points") ||
        name == QLatin1String("viewBox") || name == QLatin1String("font-family"))
        return !v.contains(QLatin1Char('(')) || name == QLatin1String("transform");
    // Counting the parentheses keeps a second call from hiding between the two ends: "url(#a)"
    // passes, while "url(#a) url(b)" has two and then fails plain_value as well.
    if (v.startsWith(QLatin1String("url(#")) && v.endsWith(QLatin1Char(')')) && v.count(QLatin1Char('(')) == 1) return true;
    return plain_value(v);
}

// Splits at semicolons and rebuilds the declarations that pass. "vertical-align: -0.5ex; position:
// absolute" comes back as "vertical-align: -0.5ex", because position is not listed. The result is
// empty when nothing passes.
QString clean_style(const QString& style) {
    QStringList kept;
    for (const QString& decl : style.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int colon = decl.indexOf(QLatin1Char(':'));
        // -1 means there is no colon, 0 means the property has no name; neither is a usable
        // declaration.
        if (colon <= 0) continue;
        const QString prop = decl.left(colon).trimmed().toLower();
        const QString value = decl.mid(colon + 1).trimmed();
        if (listed(kStyleProperties, prop) && plain_value(value)) kept << prop + QStringLiteral(": ") + value;
    }
    return kept.join(QStringLiteral("; "));
}

// The XML reader has already decoded entities, so text must be encoded again on the way out:
// "a&lt;b" arrives as "a<b" and would otherwise open a tag.
void escape_into(QString& out, QStringView text, bool attribute) {
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '"':
            // Attribute values are written between double quotes, so a bare quote would end the
            // value early. In element text it is harmless and stays.
            if (attribute) {
                out += QStringLiteral("&quot;");
                break;
            }
            out += c;
            break;
        default: out += c;
        }
    }
}

// A transform: numbers, names and parentheses only.
bool plain_transform(const QString& v) {
    static const QRegularExpression re(QStringLiteral("^[-+0-9a-zA-Z.,() ]*$"));
    return re.match(v).hasMatch();
}

// Reads a number followed by exactly this unit: "2.5ex" with "ex" gives 2.5. With another unit, or
// with no number before it, `ok` is false and the result is 0.
double number_before(const QString& s, const QString& unit, bool& ok) {
    QString v = s.trimmed();
    ok = v.endsWith(unit);
    if (!ok) return 0;
    return v.left(v.size() - unit.size()).toDouble(&ok);
}

}  // namespace

std::optional<std::string> clean_svg(std::string_view svg) {
    // fromRawData does not copy: the reader works on the caller's bytes, which must stay in place
    // until this function returns.
    QXmlStreamReader xml(QByteArray::fromRawData(svg.data(), static_cast<int>(svg.size())));
    // With namespace processing off, xmlns declarations arrive as ordinary attributes and names
    // keep their prefixes, which is the form the tables hold.
    xml.setNamespaceProcessing(false);
    QString out;
    out.reserve(static_cast<int>(svg.size()));
    int skip_depth = 0;  // >0 inside a dropped element
    std::vector<bool> written;  // per open element: whether its tag was written
    bool seen_root = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        switch (token) {
        case QXmlStreamReader::StartElement: {
            const QString name = xml.qualifiedName().toString();
            // Inside a dropped element only the depth is counted. For a dropped element with one
            // child it goes 1, 2, 1, 0, and writing resumes after the outer end tag.
            if (skip_depth > 0) {
                ++skip_depth;
                break;
            }
            if (!seen_root) {
                // The first element decides: anything but an svg root refuses the whole input.
                if (name != QLatin1String("svg")) return std::nullopt;
                seen_root = true;
            }
            if (listed(kUnwrapped, name)) {
                // The tag is not written, but its place on the stack is, so that the matching end
                // tag is left out too while the children are handled as usual.
                written.push_back(false);
                break;
            }
            if (!listed(kElements, name)) {
                // Nothing is pushed on `written` here: the end tag of this element is consumed by
                // the skip_depth branch, so the stack stays in step.
                skip_depth = 1;
                break;
            }
            out += QLatin1Char('<') + name;
            for (const auto& attr : xml.attributes()) {
                const QString an = attr.qualifiedName().toString();
                QString value = attr.value().toString();
                if (an == QLatin1String("href") || an == QLatin1String("xlink:href")) {
                    // Only references inside the picture (glyph reuse).
                    if (name != QLatin1String("use") || !value.startsWith(QLatin1Char('#')) || !plain_value(value)) continue;
                } else if (!listed(kAttributes, an)) {
                    continue;
                } else if (an == QLatin1String("style")) {
                    value = clean_style(value);
                    // A style with no surviving declaration is left out altogether rather than
                    // written as an empty attribute.
                    if (value.isEmpty()) continue;
                } else if (an == QLatin1String("transform")) {
                    if (!plain_transform(value)) continue;
                } else if (!safe_attribute_value(an, value)) {
                    continue;
                }
                out += QLatin1Char(' ') + an + QStringLiteral("=\"");
                escape_into(out, value, true);
                out += QLatin1Char('"');
            }
            // A self-closing tag is reported as a start and an end, so "<path/>" is written as
            // "<path></path>".
            out += QLatin1Char('>');
            written.push_back(true);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (skip_depth > 0) {
                --skip_depth;
                break;
            }
            // Keeps back() and pop_back() off an empty stack.
            if (written.empty()) return std::nullopt;
            if (written.back()) out += QStringLiteral("</") + xml.qualifiedName().toString() + QLatin1Char('>');
            written.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // CDATA sections arrive here as well and leave as ordinary escaped text.
            if (skip_depth == 0) escape_into(out, xml.text(), false);
            break;
        default: break;  // comments, processing instructions, DTDs: dropped
        }
    }
    // A parse error also ends the loop above, so `out` may hold half a picture at this point; it
    // is discarded, not returned.
    if (xml.hasError() || !seen_root) return std::nullopt;
    return out.toStdString();
}

std::optional<SvgMetrics> svg_metrics(std::string_view svg) {
    QXmlStreamReader xml(QByteArray::fromRawData(svg.data(), static_cast<int>(svg.size())));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() != QLatin1String("svg")) return std::nullopt;
        const auto attrs = xml.attributes();
        SvgMetrics m;
        bool ok_w = false, ok_h = false;
        m.width_ex = number_before(attrs.value(QLatin1String("width")).toString(), QStringLiteral("ex"), ok_w);
        m.height_ex = number_before(attrs.value(QLatin1String("height")).toString(), QStringLiteral("ex"), ok_h);
        // Both sizes must be given in ex. A width such as "100%" or "20px" yields no metrics.
        if (!ok_w || !ok_h) return std::nullopt;
        const QStringList box = attrs.value(QLatin1String("viewBox")).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The split is at spaces alone: "0 -750 572 1000" gives four parts, a list separated by
        // commas does not.
        if (box.size() != 4) return std::nullopt;
        m.box_x = box[0].toDouble();
        m.box_y = box[1].toDouble();
        m.box_w = box[2].toDouble();
        m.box_h = box[3].toDouble();
        if (m.box_w <= 0 || m.box_h <= 0) return std::nullopt;
        static const QRegularExpression valign(QStringLiteral("vertical-align:\\s*(-?[0-9.]+)ex"));
        const auto match = valign.match(attrs.value(QLatin1String("style")).toString());
        // vertical-align is negative when the picture hangs below the baseline: "vertical-align:
        // -0.566ex" gives a depth_ex of 0.566. Without a match the depth stays 0.
        if (match.hasMatch()) m.depth_ex = -match.captured(1).toDouble();
        return m;
    }
    return std::nullopt;
}

}  // namespace ludra::math
