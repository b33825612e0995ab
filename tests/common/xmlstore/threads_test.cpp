// Stores on different threads at once: libxml2's one-time set-up and the
// per-thread caches must not race (run under ThreadSanitizer).
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/xmlstore/xml_view.h"
#include "common/xmlstore/xmlstore.h"

using namespace m71k;

namespace {

TEST(StoreThreads, StoresOnDifferentThreadsWorkConcurrently)
{
	constexpr int kThreads = 4;
	std::latch start(kThreads);
	std::vector<int> sums(kThreads, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t) {
		threads.emplace_back([&, t] {
			start.arrive_and_wait(); // all threads make their first store together
			for (int i = 0; i < 50; ++i) {
				MSXML6StoreBSTR store;
				if (!store.ParseXML(
					    u"<R><Item ID=\"a\"><V>1</V></Item><Item ID=\"b\"><V>2</V></Item></R>") ||
				    !store.SeekRootNode())
					return;
				sums[t] += store.GetInt(u"Item[@ID=\"b\"]/V", 0) + store.GetInt(u"Item/V", 0);
				store.AddSchema(u"", u"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
						     u"<xs:element name=\"R\"/></xs:schema>");
				store.Validate();
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int sum : sums)
		EXPECT_EQ(sum, 150);
}

// The kept tree is one per process: threads that read it and take it over
// at once must each get a whole tree of their own (run under
// ThreadSanitizer).
TEST(StoreThreads, KeptTreeIsHandedOverSafely)
{
	constexpr int kThreads = 4;
	const std::u16string text = u"<R><Item ID=\"a\"><V>1</V></Item><Item ID=\"b\"><V>2</V></Item></R>";
	std::latch start(kThreads);
	std::vector<int> counts(kThreads, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t) {
		threads.emplace_back([&, t] {
			start.arrive_and_wait();
			for (int i = 0; i < 50; ++i) {
				XmlView::ReadKept(text, [&](XmlView &kept) {
					counts[t] += static_cast<int>(kept.Descendants(kept.Root(), u"V").size());
				});
				XmlView v;
				if (!v.ParseKept(text))
					return;
				counts[t] += static_cast<int>(v.Descendants(v.Root(), u"V").size());
				v.Remove(v.Descendant(v.Root(), u"Item"));
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int count : counts)
		EXPECT_EQ(count, 200);
}

} // namespace
