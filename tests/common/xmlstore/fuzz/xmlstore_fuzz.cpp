// XML texts come from clients, devices' answers and files. Any input must
// parse or fail cleanly; what the store writes must always read back the
// same; and no sequence of navigation and edits (removals, positions kept
// across them, documents replaced under them) may touch freed memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/platform/utf.h"
#include "common/xmlstore/dom.h"
#include "common/xmlstore/xmlstore.h"

using namespace m71k;

namespace {

void Check(bool ok)
{
	if (!ok)
		std::abort();
}

// Serialising a parsed document and parsing that again gives the same text.
void CheckRoundTrip(MSXML6StoreSTL &store)
{
	std::u16string first;
	Check(store.GetXML(first));
	MSXML6StoreSTL again;
	Check(again.ParseXML(first));
	std::u16string second;
	Check(again.GetXML(second));
	Check(first == second);
}

const char16_t *const kPaths[] = { u"/",    u"..",   u"*",	   u"//*",	    u"@*",     u"A",
				   u"B",    u"A/B",  u"/R/A",	   u"//B[@id='1']", u"text()", u"node()",
				   u"//@*", u".//*", u"comment()", u"//text()",	    u"R" };
const char16_t *const kNames[] = { u"A", u"B", u"R", u"id", u"p:x", u"1x", u"", u"xml:lang" };

std::u16string Pick(FuzzedDataProvider &in)
{
	switch (in.ConsumeIntegralInRange(0, 2)) {
	case 0:
		return kPaths[in.ConsumeIntegralInRange<size_t>(0, std::size(kPaths) - 1)];
	case 1:
		return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
	default:
		return ToUtf16Lossy(in.ConsumeRandomLengthString(24));
	}
}

void RunOps(FuzzedDataProvider &in, MSXML6StoreSTL &store, MSXML6StoreBSTR &other)
{
	std::vector<XmlSavedContextPtr> saved;
	std::u16string s;
	Bstr b;
	for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
		switch (in.ConsumeIntegralInRange(0, 24)) {
		case 0:
			store.SetContext(Pick(in));
			break;
		case 1:
			store.SeekRootNode();
			break;
		case 2:
			store.SeekParent();
			break;
		case 3:
			store.SeekFirstChild();
			break;
		case 4:
			store.SeekNextSibling();
			break;
		case 5:
			store.SeekNextMatch();
			break;
		case 6:
			if (saved.size() < 4)
				saved.push_back(store.SaveContextPtr());
			break;
		case 7:
			if (!saved.empty())
				store.RestoreContext(
					saved[in.ConsumeIntegralInRange<size_t>(0, saved.size() - 1)].get());
			break;
		case 8:
			if (!saved.empty())
				saved.erase(saved.begin() + in.ConsumeIntegralInRange<size_t>(0, saved.size() - 1));
			break;
		case 9:
			store.RemoveContextNode();
			break;
		case 10:
			store.SetText(Pick(in));
			break;
		case 11:
			store.SetString(Pick(in), Pick(in));
			break;
		case 12:
			store.SetAttribute(Pick(in), Pick(in));
			break;
		case 13:
			store.RemoveAttribute(Pick(in));
			break;
		case 14:
			store.CreateNode(Pick(in));
			break;
		case 15:
			store.CreateNodeNS(Pick(in), Pick(in));
			break;
		case 16:
			other.SetContext(Pick(in));
			store.AppendStore(other);
			break;
		case 17:
			other.SeekFirstChild();
			store.ReplaceContextWithStore(other);
			break;
		case 18:
			store.GetText(s);
			store.GetContextXML(s);
			store.GetCurrentNodeName(s);
			store.GetContextTextLength();
			break;
		case 19:
			store.GetString(Pick(in), s);
			store.GetInt(Pick(in), -1);
			break;
		case 20:
			store.GetAttribute(Pick(in), s);
			store.GetAttributeInt(Pick(in), -1);
			break;
		case 21:
			store.ParseXML(u"<R><A id='1'>a<B id='1'/></A><B/></R>");
			break;
		case 22:
			store.SetContextInt(in.ConsumeIntegral<int>());
			break;
		case 23:
			other.GetString(Pick(in), b);
			other.RemoveContextNode();
			break;
		default:
			store.Initialize();
			break;
		}
	}
	// Whatever was built must be well-formed.
	if (store.GetXML(s)) {
		MSXML6StoreSTL check;
		Check(check.ParseXML(s));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	const int mode = in.ConsumeIntegralInRange(0, 2);
	const std::string text = in.ConsumeRandomLengthString(4096);

	if (mode == 2) {
		// File contents in any encoding libxml2 detects.
		xmldetail::ParsedDoc parsed = xmldetail::ParseBytes(text);
		if (parsed.doc) {
			std::string markup;
			Check(xmldetail::Serialise(xmlDocGetRootElement(parsed.doc), markup));
			xmldetail::ParsedDoc again = xmldetail::ParseUtf8(markup);
			Check(again.doc != nullptr);
			xmlFreeDoc(again.doc);
			xmlFreeDoc(parsed.doc);
		}
		return 0;
	}

	std::u16string xml;
	if (mode == 0) {
		xml.resize(text.size() / 2);
		std::memcpy(xml.data(), text.data(), xml.size() * 2);
	} else
		xml = ToUtf16Lossy(text);

	MSXML6StoreSTL store;
	if (store.ParseXML(xml))
		CheckRoundTrip(store);
	MSXML6StoreBSTR other;
	other.ParseXML(u"<O a='1'><P>p</P>t<!--c--></O>");
	RunOps(in, store, other);
	return 0;
}
