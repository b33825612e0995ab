// Cost of the settings operations a client repeats between scans, against
// documents with 1, 4 and 16 streams per image source: a full-document
// SetCurrent, and GetCurrent/GetSupported followed by a parse. The cost per
// stream must stay flat (no quadratic matching).
#include <benchmark/benchmark.h>

#include <string>

#include "common/xmlstore/xmlstore.h"
#include "lld/settings/hardware_data.h"
#include "lld/settings/m71k_scanner_settings.h"
#include "lld/settings/resources.h"

namespace m71k::settings {
namespace {

// The end of the <Item ...> element that starts at begin.
size_t ItemEnd(const std::u16string &s, size_t begin)
{
	int depth = 0;
	size_t i = begin;
	while (true) {
		size_t open = s.find(u"<Item", i);
		size_t close = s.find(u"</Item>", i);
		size_t selfClose = s.find(u"/>", i);
		if (open != std::u16string::npos && open < close) {
			// A self-closing item does not nest.
			size_t tagEnd = s.find(u'>', open);
			if (selfClose == tagEnd - 1) {
				i = tagEnd + 1;
				continue;
			}
			depth++;
			i = open + 5;
		} else {
			depth--;
			i = close + 7;
			if (depth == 0)
				return i;
		}
	}
}

// The supported document with each image source's streams replaced by n
// colour streams (the first one selected).
std::u16string DocumentWithStreams(int n)
{
	CM71kScannerSettings s;
	s.Reset();
	std::u16string doc;
	s.GetSupported(doc);
	for (const char16_t *side : { u"1", u"2" }) {
		const std::u16string color = u"<Item Name=\"Stream\" ID=\"Color" + std::u16string(side) + u"\"";
		size_t begin = doc.find(color);
		std::u16string item = doc.substr(begin, ItemEnd(doc, begin) - begin);
		size_t listEnd = begin;
		while (doc.compare(listEnd, 5, u"<Item") == 0)
			listEnd = ItemEnd(doc, listEnd);
		std::u16string list = item;
		for (int k = 2; k <= n; k++) {
			std::u16string copy = item;
			copy.replace(copy.find(u"\"Color"), 8,
				     u"\"Color" + std::u16string(side) + u"_" + ToUtf16Lossy(std::to_string(k)) +
					     u"\"");
			size_t set = copy.find(u" IsSet=\"true\"");
			copy.erase(set, 13);
			list += copy;
		}
		doc.replace(begin, listEnd - begin, list);
	}
	return doc;
}

void Setup(benchmark::State &state, CM71kScannerSettings &s)
{
	hwcache::Clear();
	if (!s.ResetFrom(DocumentWithStreams(static_cast<int>(state.range(0)))))
		state.SkipWithError("ResetFrom failed");
}

void BM_SetCurrentFullDocument(benchmark::State &state)
{
	CM71kScannerSettings s;
	Setup(state, s);
	std::u16string doc;
	s.GetSupported(doc);
	for (auto _ : state) {
		if (s.SetCurrent(doc) != kSettingsOk)
			state.SkipWithError("SetCurrent failed");
	}
	state.counters["bytes"] = static_cast<double>(doc.size() * 2);
}

void BM_GetCurrentAndParse(benchmark::State &state)
{
	CM71kScannerSettings s;
	Setup(state, s);
	MSXML6StoreBSTR store;
	for (auto _ : state) {
		std::u16string cur;
		s.GetCurrent(cur);
		benchmark::DoNotOptimize(store.ParseXML(cur));
	}
}

void BM_GetSupportedAndParse(benchmark::State &state)
{
	CM71kScannerSettings s;
	Setup(state, s);
	MSXML6StoreBSTR store;
	for (auto _ : state) {
		std::u16string sup;
		s.GetSupported(sup);
		benchmark::DoNotOptimize(store.ParseXML(sup));
	}
}

BENCHMARK(BM_SetCurrentFullDocument)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCurrentAndParse)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSupportedAndParse)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace m71k::settings
