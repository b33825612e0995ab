// Function traces against a recording log object.
#include <gtest/gtest.h>
#include <stdexcept>

#include "common/diag/functrace.h"
#include "tests/common/diag/recording_log.h"

namespace m71k::diag {
namespace {

using test::RecordingLog;
using Lines = std::vector<std::string>;

// The trace category is "Traced". Data lines go to "Traced.Data", as the expected lines below
// show.
class CTraced : public CLogState
{
public:
	CTraced() : CLogState(u"Traced") {}

	// An operation as the system writes them: input text, one output, a
	// result that changes after the bindings were made.
	int32_t Operation(uint32_t dwIn, uint32_t *pdwOut)
	{
		// hr is bound before it gets its value, yet the exit line shows 0x8005. So the bound
		// result is read when the trace closes, not when BindResult runs.
		int32_t hr = 0;
		CFuncTraceHolder trace;
		// Open fails when neither mask has bit 4. Nothing is bound then and no line is written;
		// the mask 3/3 case below shows this.
		if (trace.Open("CTraced::Operation", *this)) {
			trace->BindResult(hr, "DWORD dwIn = 0x%08X", dwIn);
			// *pdwOut is registered while it still holds 0. The expected "dwOut = 8" (7 + 1) shows
			// that outputs are read at close.
			trace->AddOutput("dwOut = %u", *pdwOut);
		}
		*pdwOut = dwIn + 1;
		hr = 0x8005;
		return hr;
	}
};

class FuncTraceTest : public ::testing::Test
{
protected:
	// Each test publishes its own recording log. TearDown empties the slot and the level table so
	// masks set by one test cannot reach the next.
	void SetUp() override { ModuleLogSlot().Set(m_log); }
	void TearDown() override
	{
		ModuleLogSlot().Reset();
		LevelTableClear();
	}
	// mask goes to the class's entry and dataMask to its ".Data" entry. Bit 4 allows trace lines,
	// and values 1 and 2 alone, as in 3, do not.
	static void SetLevels(uint32_t mask, uint32_t dataMask)
	{
		LevelTableEntry(u"Traced").store(mask);
		LevelTableEntry(u"Traced.Data").store(dataMask);
	}

	std::shared_ptr<RecordingLog> m_log = std::make_shared<RecordingLog>();
};

struct MaskCase {
	uint32_t mask;
	uint32_t dataMask;
	Lines expected;
};

void PrintTo(const MaskCase &c, std::ostream *os)
{
	*os << "mask " << c.mask << ", data mask " << c.dataMask;
}

class FuncTraceMaskTest : public FuncTraceTest, public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(FuncTraceMaskTest, LinesFollowTheMasks)
{
	SetLevels(GetParam().mask, GetParam().dataMask);
	CTraced cls;
	uint32_t out = 0;
	EXPECT_EQ(cls.Operation(7, &out), 0x8005);
	// Brief turns each record into a "level|source|message" string.
	EXPECT_EQ(m_log->Brief(), GetParam().expected);
}

const std::string kEntered = "4|Traced|CTraced::Operation Entered.";
const std::string kInput = "4|Traced.Data|CTraced::Operation: DWORD dwIn = 0x00000007";
const std::string kOutputs = "4|Traced.Data|CTraced::Operation: dwOut = 8";
// The result is printed as 0x%08X, so 0x8005 shows as 0x00008005.
const std::string kExited = "4|Traced|CTraced::Operation Exited: (0x00008005)";

// The exit line appears when either mask has bit 4. The entry line needs the class mask, while the
// input and output lines need the data mask.
INSTANTIATE_TEST_SUITE_P(, FuncTraceMaskTest,
			 ::testing::Values(MaskCase { 0, 0, {} },
					   // Errors and warnings alone open no trace.
					   MaskCase { 3, 3, {} }, MaskCase { 4, 0, { kEntered, kExited } },
					   // No " Entered.", but input, outputs and the exit line.
					   MaskCase { 0, 4, { kInput, kOutputs, kExited } },
					   MaskCase { 4, 4, { kEntered, kInput, kOutputs, kExited } }));

// When Open fails the holder holds no trace object and tests false, so trace-> must not be used.
TEST_F(FuncTraceTest, DisabledTraceLeavesNoTraceAndNoObject)
{
	SetLevels(3, 0);
	CTraced cls;
	CFuncTraceHolder trace;
	EXPECT_FALSE(trace.Open("CTraced::Nothing", cls));
	EXPECT_FALSE(trace);
}

struct ResultCase {
	const char *name;
	std::function<void(CFuncTrace &)> bind;
	std::string exitText;
};

// The bound variables live as long as the test program.
int32_t g_hr = static_cast<int32_t>(0x80070057);
uint32_t g_code = 0x8007;
bool g_true = true;
uint8_t g_byteFalse = 0;
int32_t g_int = -42;
std::u16string g_string = u"Gr\u00fc\u00dfe";
char16_t *g_nullBstr = nullptr;
uintptr_t g_sized = 0x1234;
uint32_t g_u32 = 0xABC;
uint16_t g_u16 = 0x1F;
float g_float = 1.5f;

void PrintTo(const ResultCase &c, std::ostream *os)
{
	*os << c.name;
}

class FuncTraceResultTest : public FuncTraceTest, public ::testing::WithParamInterface<ResultCase>
{
};

TEST_P(FuncTraceResultTest, ExitLineShowsTheBoundValue)
{
	// With only the class mask, each case logs exactly two lines: the entry, then the exit at
	// index 1.
	SetLevels(4, 0);
	CTraced cls;
	{
		CFuncTraceHolder trace;
		ASSERT_TRUE(trace.Open("F", cls));
		if (GetParam().bind)
			GetParam().bind(*trace);
	}
	const Lines lines = m_log->Brief();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1], "4|Traced|F Exited" + GetParam().exitText);
}

// Results and codes print as 0x%08X. UInt32, PointerSized and UInt16 print space-padded to 8, 8
// and 4 hex digits. A string is written as UTF-8, a null string as empty, and a float with six
// decimals.
INSTANTIATE_TEST_SUITE_P(
	, FuncTraceResultTest,
	::testing::Values(ResultCase { "None", nullptr, "." },
			  ResultCase { "Hresult", [](CFuncTrace &t) { t.BindResult(g_hr); }, ": (0x80070057)" },
			  ResultCase { "Code", [](CFuncTrace &t) { t.BindResult(g_code); }, ": (0x00008007)" },
			  ResultCase { "True", [](CFuncTrace &t) { t.BindBool(g_true); }, ": (TRUE)" },
			  ResultCase { "ByteFalse", [](CFuncTrace &t) { t.BindBool(g_byteFalse); }, ": (FALSE)" },
			  ResultCase { "Int", [](CFuncTrace &t) { t.BindInt(g_int); }, ": (-42)" },
			  ResultCase { "String", [](CFuncTrace &t) { t.BindString(g_string); },
				       ": (Gr\xC3\xBC\xC3\x9F"
				       "e)" },
			  ResultCase { "NullBstr", [](CFuncTrace &t) { t.BindString(g_nullBstr); }, ": ()" },
			  ResultCase { "PointerSized", [](CFuncTrace &t) { t.BindPointerSized(g_sized); },
				       ": (0x    1234)" },
			  ResultCase { "UInt32", [](CFuncTrace &t) { t.BindUInt32(g_u32); }, ": (0x     ABC)" },
			  ResultCase { "UInt16", [](CFuncTrace &t) { t.BindUInt16(g_u16); }, ": (0x  1F)" },
			  ResultCase { "Float", [](CFuncTrace &t) { t.BindFloat(g_float); }, ": (1.500000)" }),
	[](const ::testing::TestParamInfo<ResultCase> &info) { return info.param.name; });

// Every output goes into one data line, joined by ", " in the order of registration. The values
// are read at close, after the changes below, so u64 shows 1 << 40 = 1099511627776.
TEST_F(FuncTraceTest, OutputsAreReadAtCloseInRegistrationOrder)
{
	// Only the data mask is set, so there is no entry line, but the exit line is still written.
	SetLevels(0, 4);
	CTraced cls;
	uint8_t u8 = 0;
	int8_t i8 = 0;
	uint16_t u16 = 0;
	int16_t i16 = 0;
	uint32_t u32 = 0;
	float f = 0;
	double d = 0;
	uint64_t u64 = 0;
	const char *text = nullptr;
	std::u16string wide;
	uint32_t raw = 0;
	{
		CFuncTraceHolder trace;
		ASSERT_TRUE(trace.Open("F", cls));
		trace->AddOutput("u8=%u", u8);
		trace->AddOutput("i8=%d", i8);
		trace->AddOutput("u16=%u", u16);
		trace->AddOutput("i16=%d", i16);
		trace->AddOutput("u32=0x%08X", u32);
		trace->AddOutput("f=%.2f", f);
		trace->AddOutput("d=%.1f", d);
		trace->AddOutput("u64=%llu", u64);
		trace->AddOutput("text=%s", text);
		// A UTF-16 string given to %s is written as UTF-8.
		trace->AddOutput("wide=%s", wide);
		// Type code 42 is not a known output type, so this entry is written as "[Unknown Param
		// Type]". The entry after it adds nothing.
		trace->AddOutput("raw=%u", &raw, 42);
		trace->AddOutput("", &raw, kOutInt32); // an empty format ends a list: ignored
		u8 = 250;
		i8 = -5;
		u16 = 65535;
		i16 = -300;
		u32 = 0xDEADBEEF;
		f = 2.5f;
		d = -0.5;
		u64 = 1ull << 40;
		text = "out";
		wide = u"w";
	}
	EXPECT_EQ(m_log->Brief(), (Lines { "4|Traced.Data|F: u8=250, i8=-5, u16=65535, i16=-300, u32=0xDEADBEEF, "
					   "f=2.50, d=-0.5, u64=1099511627776, text=out, wide=w, "
					   "[Unknown Param Type]",
					   "4|Traced|F Exited." }));
}

// The holder's destructor closes the trace during stack unwinding, so the exit line is still
// written.
TEST_F(FuncTraceTest, TraceClosesWhenAnExceptionLeavesTheScope)
{
	SetLevels(4, 0);
	CTraced cls;
	EXPECT_THROW(
		{
			CFuncTraceHolder trace;
			trace.Open("F", cls);
			throw std::runtime_error("boom");
		},
		std::runtime_error);
	EXPECT_EQ(m_log->Brief(), (Lines { "4|Traced|F Entered.", "4|Traced|F Exited." }));
}

// The trace keeps its own reference to the log object from Open until close. The two lines are the
// entry and "still here"; the exit line goes out before the last reference is dropped.
TEST_F(FuncTraceTest, OpenTraceKeepsItsLogObjectAlive)
{
	SetLevels(4, 4);
	CTraced cls;
	std::weak_ptr<RecordingLog> weak = m_log;
	{
		CFuncTraceHolder trace;
		ASSERT_TRUE(trace.Open("F", cls));
		// The listener stops and drops the published object meanwhile.
		ModuleLogSlot().Reset();
		m_log.reset();
		ASSERT_FALSE(weak.expired());
		trace->LogText("still %s", "here");
		EXPECT_EQ(weak.lock()->Brief().size(), 2u);
	}
	EXPECT_TRUE(weak.expired()) << "the trace must release the object when it closes";
}

// LogText checks the data mask on each call, not at Open. The first call is dropped, and the
// second is logged once the level table entry is 4.
TEST_F(FuncTraceTest, LogTextGoesToTheDataChannelOnlyWithItsBit)
{
	SetLevels(4, 0);
	CTraced cls;
	{
		CFuncTraceHolder trace;
		ASSERT_TRUE(trace.Open("F", cls));
		trace->LogText("hidden");
		LevelTableEntry(u"Traced.Data").store(4);
		trace->LogText("shown %d", 1);
	}
	EXPECT_EQ(m_log->Brief(), (Lines { "4|Traced|F Entered.", "4|Traced.Data|F: shown 1", "4|Traced|F Exited." }));
}

} // namespace
} // namespace m71k::diag
