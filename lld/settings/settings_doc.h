// Internal to the settings model: a settings document is an XmlView (the
// XML store's element view, common/xmlstore/xml_view.h), so that the
// settings code walks and matches trees structurally instead of building
// XPath texts from client data. Here are the two rules of the settings
// documents on top of it: where a setting keeps its current value, and the
// node path that names a node in logs.
#pragma once

#include <optional>
#include <string>

#include "common/xmlstore/xml_view.h"

namespace m71k::settings {

using SettingsDoc = XmlView;
using XmlNode = XmlView::Node;

// The current value of a setting element: the text of its
// Enum/Value[@IsCurrent="true"], or of Range/Value.
std::optional<std::u16string> CurrentValue(SettingsDoc &doc, const XmlNode &setting);

// The node path: "/" + name for every element from the document element
// down, with [@ID="..."] and [@DependsOnValue="..."] qualifiers. A value
// with a double quote is written with single quotes, and one with both
// kinds with concat(), so the path stays a valid selector of that node.
std::u16string NodePath(SettingsDoc &doc, const XmlNode &node);

} // namespace m71k::settings
