// Internal to the settings model: a settings document in an XML store with
// element handles, so that the settings code can walk and match trees
// structurally instead of building XPath texts from client data.
//
// A handle (XmlNode) is a saved store position; it keeps its element alive
// even after the element is removed, and is valid only with the document it
// came from. A document and its handles are used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xmlstore/xmlstore.h"

namespace m71k::settings {

using XmlNode = std::shared_ptr<XmlSavedContext>;

class SettingsDoc
{
public:
	SettingsDoc() = default;
	SettingsDoc(const SettingsDoc &) = delete;
	SettingsDoc &operator=(const SettingsDoc &) = delete;

	bool Parse(std::u16string_view text);
	bool Serialize(std::u16string &out);
	// A deep copy of other (through its text).
	bool CopyFrom(SettingsDoc &other);
	bool Loaded() const { return m_loaded; }
	void Clear();

	XmlNode Root();
	XmlNode Parent(const XmlNode &node);
	std::vector<XmlNode> Children(const XmlNode &node);
	// The first child element with that name, or null.
	XmlNode Child(const XmlNode &node, std::u16string_view name);
	// Follows a "A/B/C" chain of child names; null when a step is missing.
	XmlNode ChildPath(const XmlNode &node, std::u16string_view path);
	// Every descendant element with that name, in document order.
	std::vector<XmlNode> Descendants(const XmlNode &node, std::u16string_view name);
	// The first descendant element with that name, in document order.
	XmlNode Descendant(const XmlNode &node, std::u16string_view name);

	std::u16string Name(const XmlNode &node);
	std::optional<std::u16string> Attr(const XmlNode &node, std::u16string_view name);
	bool AttrIs(const XmlNode &node, std::u16string_view name, std::u16string_view value);
	std::u16string Text(const XmlNode &node);

	bool SetText(const XmlNode &node, std::u16string_view text);
	bool SetAttr(const XmlNode &node, std::u16string_view name, std::u16string_view value);
	bool RemoveAttr(const XmlNode &node, std::u16string_view name);
	bool Remove(const XmlNode &node);
	// Appends a new child element with text; returns it, or null.
	XmlNode AppendChild(const XmlNode &node, std::u16string_view name, std::u16string_view text);
	// Replaces node by a deep copy of other's node.
	bool ReplaceWith(const XmlNode &node, SettingsDoc &other, const XmlNode &otherNode);

	// The current value of a setting element: the text of its
	// Enum/Value[@IsCurrent="true"], or of Range/Value.
	std::optional<std::u16string> CurrentValue(const XmlNode &setting);

	MSXML6StoreSTL &Store() { return m_store; }

private:
	bool Go(const XmlNode &node);
	XmlNode Save();

	MSXML6StoreSTL m_store;
	bool m_loaded = false;
};

// The node path: "/" + name for every element from the document element
// down, with [@ID="..."] and [@DependsOnValue="..."] qualifiers. A value
// with a double quote is written with single quotes, and one with both
// kinds with concat(), so the path stays a valid selector of that node.
std::u16string NodePath(SettingsDoc &doc, const XmlNode &node);

} // namespace m71k::settings
