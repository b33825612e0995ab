// Read-only queries over a document the driver holds (the supported
// settings, the information document, a firmware descriptor): select one
// node with an XPath expression, read its attributes and name, step to its
// parent. A thin view of the XML document store (common/xmlstore), which
// refuses DTDs and never loads anything from the network or the disk.
//
// One thread at a time per object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace m71k {
class MSXML6StoreSTL;
}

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
	std::unique_ptr<MSXML6StoreSTL> m_store;
};

} // namespace m71k::lld
