// Read-only XPath queries over a document the driver holds (the supported
// settings, the information document): select one node, read its
// attributes and name, step to its parent.
//
// Documents with a DOCTYPE are refused and nothing is loaded from the
// network or the file system. One thread at a time per object.
#pragma once

#include <string>
#include <string_view>

namespace m71k::lld {

class XmlQuery
{
public:
	XmlQuery();
	~XmlQuery();
	XmlQuery(const XmlQuery &) = delete;
	XmlQuery &operator=(const XmlQuery &) = delete;

	bool Parse(std::u16string_view text);
	// Makes the first node the expression selects current; false (and the
	// current node unchanged) when it selects nothing or is malformed.
	bool Select(std::u16string_view xpath);
	bool SeekParent();
	bool GetAttribute(std::string_view name, std::u16string &value) const;
	std::u16string NodeName() const;

private:
	struct Impl;
	Impl *m_impl;
};

} // namespace m71k::lld
