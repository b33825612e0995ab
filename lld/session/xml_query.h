// The read-only queries of the driver session over a document it holds
// (the supported settings, the information document, a firmware
// descriptor): the XML store's element view (common/xmlstore/xml_view.h),
// which refuses DTDs and never loads anything from the network or the
// disk. Select nodes from the document element (q.Select(q.Root(), path))
// and read them through their handles.
//
// A class of its own only because the session's header names it; it adds
// nothing to the view. One thread at a time per object.
#pragma once

#include "common/xmlstore/xml_view.h"

namespace m71k::lld {

class XmlQuery final : public XmlView
{
};

} // namespace m71k::lld
