// What the store logs, under which class name, and only when asked to.
#include <functional>

#include <gtest/gtest.h>

#include "common/diag/diag.h"
#include "common/xmlstore/xmlstore.h"
#include "tests/common/diag/recording_log.h"

using namespace m71k;
using m71k::test::RecordingLog;

namespace {

class StoreLogTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_log = std::make_shared<RecordingLog>();
		diag::ModuleLogSlot().Set(m_log);
	}
	void TearDown() override
	{
		diag::ModuleLogSlot().Reset();
		diag::LevelTableClear();
	}
	static void Enable(const char16_t *logName, uint32_t mask = diag::kLogError)
	{
		diag::LevelTableEntry(logName).store(mask);
	}

	std::shared_ptr<RecordingLog> m_log;
};

struct LogCase {
	const char *name;
	const char16_t *logName; // the class that has to log
	std::function<void()> run;
	const char *message; // the beginning of the one expected message
};

class StoreLogCaseTest : public StoreLogTest, public testing::WithParamInterface<LogCase>
{
};

const char16_t kLoneSurrogate[] = { u'a', 0xDC00, 0 };

TEST_P(StoreLogCaseTest, LogsOneErrorUnderItsClassWhenEnabled)
{
	const LogCase &c = GetParam();
	c.run();
	EXPECT_TRUE(m_log->Lines().empty()); // the class's error bit is off

	Enable(c.logName);
	c.run();
	const auto lines = m_log->Lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, diag::kLogError);
	EXPECT_EQ(lines[0].logName, ToUtf8Lossy(c.logName));
	EXPECT_EQ(lines[0].text.rfind(c.message, 0), 0u) << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(
	Store, StoreLogCaseTest,
	testing::Values(LogCase { "ParseError", u"MSXML6StoreTmpl",
				  [] {
					  MSXML6StoreSTL s;
					  EXPECT_FALSE(s.ParseXML(u"<A>\n<B></A>"));
				  },
				  "Parse error in line 2: Opening and ending tag mismatch" },
			LogCase { "DoctypeRefused", u"MSXML6StoreTmpl",
				  [] {
					  MSXML6StoreBSTR s;
					  EXPECT_FALSE(s.ParseXML(u"<!DOCTYPE A><A/>"));
				  },
				  "Parse error in line 1: DTD is prohibited.\n" },
			LogCase { "FileNotLoaded", u"MSXML6StoreTmpl",
				  [] {
					  MSXML6StoreSTL s;
					  EXPECT_FALSE(s.LoadFromFile(u"/nonexistent/settings.xml"));
				  },
				  "Parse error in line 0: No such file or directory\n" },
			LogCase { "InvalidDocument", u"MSXML6StoreTmpl",
				  [] {
					  MSXML6StoreSTL s;
					  ASSERT_TRUE(s.ParseXML(u"<A>x</A>"));
					  ASSERT_TRUE(s.AddSchema(
						  u"", u"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
						       u"<xs:element name=\"A\" type=\"xs:int\"/></xs:schema>"));
					  EXPECT_FALSE(s.Validate());
				  },
				  "Parse error in line 1: " },
			LogCase { "SchemaNotCompiled", u"MSXML6StoreTmpl",
				  [] {
					  MSXML6StoreSTL s;
					  ASSERT_TRUE(s.Initialize());
					  EXPECT_FALSE(s.AddSchema(u"urn:x", u"<NotASchema/>"));
				  },
				  "Parse error in urn:x: " },
			LogCase { "BadTextStl", u"MSXML6StoreSTL",
				  [] {
					  MSXML6StoreSTL s;
					  ASSERT_TRUE(s.ParseXML(u"<A/>"));
					  EXPECT_FALSE(s.SetContext(kLoneSurrogate));
				  },
				  "A text argument is not valid UTF-16" },
			LogCase { "BadTextBstr", u"MSXML6StoreBSTR",
				  [] {
					  MSXML6StoreBSTR s;
					  ASSERT_TRUE(s.ParseXML(u"<A/>"));
					  ASSERT_TRUE(s.SeekRootNode());
					  EXPECT_EQ(s.GetInt(kLoneSurrogate, 7), 7);
				  },
				  "A text argument is not valid UTF-16" },
			LogCase { "ForeignPosition", u"MSXML6Root",
				  [] {
					  MSXML6StoreSTL s;
					  ASSERT_TRUE(s.ParseXML(u"<A/>"));
					  ASSERT_TRUE(s.SeekRootNode());
					  XmlSavedContextPtr saved = s.SaveContextPtr();
					  ASSERT_TRUE(s.ParseXML(u"<B/>"));
					  s.RestoreContext(saved.get());
				  },
				  "MSXML6Root::RestoreContext ignored a position of another document\n" }),
	[](const auto &info) { return info.param.name; });

TEST_F(StoreLogTest, OtherClassesBitsDoNotSwitchAStoreMessage)
{
	Enable(u"MSXML6StoreTmpl", diag::kLogWarning | diag::kLogInfo);
	Enable(u"MSXML6StoreSTL");
	Enable(u"MSXML6StoreBase");
	MSXML6StoreSTL s;
	EXPECT_FALSE(s.ParseXML(u"<A>"));
	EXPECT_TRUE(m_log->Lines().empty());
}

TEST_F(StoreLogTest, SetLogObject2UsesAnotherSlot)
{
	diag::CLogInterfacePtr hostSlot;
	auto hostLog = std::make_shared<RecordingLog>();
	hostSlot.Set(hostLog);
	Enable(u"MSXML6StoreTmpl");
	MSXML6StoreSTL s;
	s.SetLogObject2(hostSlot);
	EXPECT_FALSE(s.ParseXML(u"<A>"));
	EXPECT_TRUE(m_log->Lines().empty());
	EXPECT_EQ(hostLog->Lines().size(), 1u);
}

TEST_F(StoreLogTest, WithoutALogObjectNothingChanges)
{
	diag::ModuleLogSlot().Reset();
	Enable(u"MSXML6StoreTmpl");
	MSXML6StoreSTL s;
	EXPECT_FALSE(s.ParseXML(u"<A>"));
	EXPECT_EQ(s.LastParseError().line, 1);
	EXPECT_TRUE(s.ParseXML(u"<A/>"));
}

} // namespace
