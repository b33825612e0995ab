// The XML store on the stack's hot paths: every control code parses and
// serialises a document, and the settings model looks values up by path.
// The 50 KB document has the shape of the supported-settings document.
#include <string>

#include <benchmark/benchmark.h>

#include "common/xmlstore/xmlstore.h"

using namespace m71k;

namespace {

// Appends identical Item blocks until the length in char16_t units reaches targetUnits, then adds
// the closing tail, so the result overshoots the target by less than one block plus that tail.
std::u16string SettingsDocument(size_t targetUnits)
{
	std::u16string xml = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<ScannerSettings>\r\n"
			     u"  <DocumentSources>\r\n";
	for (int i = 0; xml.size() < targetUnits; ++i) {
		// The letter comes from i % 26, the digit from i % 10 and the lower-case letter from i /
		// 260, so i = 2 gives "ItemC2a". Letter and digit repeat every 130 items, so IDs stay
		// distinct only while fewer than 130 blocks are appended.
		const std::u16string id = u"Item" + std::u16string(1, u'A' + i % 26) +
					  std::u16string(1, u'0' + i % 10) + std::u16string(1, u'a' + i / 260);
		xml += u"    <Item Name=\"DocumentSource\" ID=\"" + id +
		       u"\" IsSet=\"true\">\r\n"
		       u"      <Value>Feeder &amp; tray</Value>\r\n"
		       u"      <ImageSources><List>\r\n"
		       u"        <Item Name=\"ImageSource\" ID=\"Front\" "
		       u"Type=\"Front\"><Width>2480</Width><Height>3508</Height></Item>\r\n"
		       u"        <Item Name=\"ImageSource\" ID=\"Back\" "
		       u"Type=\"Back\"><Width>2480</Width><Height>3508</Height></Item>\r\n"
		       u"      </List></ImageSources>\r\n"
		       u"    </Item>\r\n";
	}
	xml += u"  </DocumentSources>\r\n  <Resolution>300</Resolution>\r\n</ScannerSettings>\r\n";
	return xml;
}

const std::u16string &Doc50k()
{
	// 50 * 1024 / 2 = 25600 units, which is 51200 bytes of UTF-16. The static is built on the
	// first call, and each benchmark that uses it makes that call before its timed loop.
	static const std::u16string doc = SettingsDocument(50 * 1024 / 2);
	return doc;
}

void BM_ParseXML(benchmark::State &state)
{
	const std::u16string &doc = Doc50k();
	MSXML6StoreBSTR store;
	for (auto _ : state)
		benchmark::DoNotOptimize(store.ParseXML(doc));
	// Each char16_t counts as two bytes.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size() * 2));
}
BENCHMARK(BM_ParseXML);

void BM_GetXML(benchmark::State &state)
{
	MSXML6StoreBSTR store;
	// Parsed once outside the loop, so only serialisation is timed.
	store.ParseXML(Doc50k());
	Bstr out;
	for (auto _ : state)
		benchmark::DoNotOptimize(store.GetXML(out));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.Length() * 2));
}
BENCHMARK(BM_GetXML);

void BM_ParseAndGetXML(benchmark::State &state)
{
	const std::u16string &doc = Doc50k();
	for (auto _ : state) {
		// The store and the output are made in each iteration, so their construction and teardown
		// are timed along with the parse and the serialisation.
		MSXML6StoreSTL store;
		std::u16string out;
		benchmark::DoNotOptimize(store.ParseXML(doc));
		benchmark::DoNotOptimize(store.GetXML(out));
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size() * 2));
}
BENCHMARK(BM_ParseAndGetXML);

// A small control-code document, parsed by a store made for the call.
void BM_SmallDocumentRoundTrip(benchmark::State &state)
{
	for (auto _ : state) {
		MSXML6StoreBSTR store;
		Bstr out;
		store.ParseXML(u"<Result><ErrorCode>0</ErrorCode><Description>OK</Description></Result>");
		store.SeekRootNode();
		store.SetString(u"ErrorCode", u"32774");
		benchmark::DoNotOptimize(store.GetXML(out));
	}
}
BENCHMARK(BM_SmallDocumentRoundTrip);

// Lookups against the 50 KB document: a plain child path (walked without
// XPath) and a predicate path (compiled once, then evaluated).
void BM_GetStringChildPath(benchmark::State &state)
{
	MSXML6StoreSTL store;
	store.ParseXML(Doc50k());
	store.SeekRootNode();
	std::u16string out;
	for (auto _ : state)
		benchmark::DoNotOptimize(store.GetString(u"DocumentSources/Item/ImageSources/List/Item/Width", out));
}
BENCHMARK(BM_GetStringChildPath);

void BM_GetStringPredicate(benchmark::State &state)
{
	MSXML6StoreSTL store;
	store.ParseXML(Doc50k());
	store.SeekRootNode();
	std::u16string out;
	for (auto _ : state)
		benchmark::DoNotOptimize(store.GetString(u"DocumentSources/Item[@ID=\"ItemC2a\"]/Value", out));
}
BENCHMARK(BM_GetStringPredicate);

void BM_SetContextDescendant(benchmark::State &state)
{
	MSXML6StoreSTL store;
	store.ParseXML(Doc50k());
	// No SeekRootNode is called here. The leading // searches descendants across the document, and
	// both predicates must hold for an Item to match.
	for (auto _ : state)
		benchmark::DoNotOptimize(store.SetContext(u"//Item[@Name=\"ImageSource\"][@Type=\"Back\"]"));
}
BENCHMARK(BM_SetContextDescendant);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
