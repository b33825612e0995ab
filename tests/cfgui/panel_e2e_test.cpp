// The panel against the real stack: m71k-halsvc as a process over the
// real driver and an emulator, the pages' scanner the in-process HAL
// object. A cleaned-count reset reaches the scanner's NVRAM and the
// registry record; a user who is no administrator cannot reset a wear
// counter even through the in-process API itself; the power times land in
// NVRAM together; DisablePowerOff holds in the pages and in the service;
// an option the HW IP page applies is written by the service.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgui/inproc_scanner.h"
#include "cfgui/property_pages.h"
#include "cfgui/scanner_module.h"
#include "common/platform/bstr.h"
#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/platform/variant.h"
#include "common/xmlstore/xmlstore.h"
#include "emulator/server/emulator_server.h"
#include "halinproc/hal_inproc.h"
#include "halrpc/instances.h"
#include "tests/cfgui/fake_scanner.h"
#include "tests/e2e/process_support.h"
#include "tests/support/testenv.h"

// The user-rights case forks a child that opens the scanner through the
// in-process library, which starts threads. ThreadSanitizer refuses threads
// in the child of a multi-threaded process unless told otherwise; the child
// only talks to the service and exits.
extern "C" const char *__tsan_default_options()
{
	return "die_after_fork=0";
}

namespace m71k::cfgui::test {
namespace {

constexpr const char *kInstance = "0000_0";
constexpr uid_t kNobody = 65534; // also the gid of "nogroup"

std::u16string ServiceClassId()
{
	return std::u16string(halrpc::kInstanceClassIds[0]);
}

std::u16string OpenRequest()
{
	return u"<HAL_CLSID>\r\n\t" + ServiceClassId() + u"\r\n</HAL_CLSID>";
}

// The application exists before the fixture's widgets.
class WithApplication : public ::testing::Test
{
protected:
	WithApplication() { App(); }
};

class PanelE2e : public WithApplication
{
protected:
	void SetUp() override
	{
		emuDir = m71k::test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		emu::EmulatorOptions o;
		o.dir = emuDir;
		o.present = true;
		emulator = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(emulator->Start(&error)) << error;
		// A scanner that has a power-off and an ERP time.
		ASSERT_NE(emulator->Control("ability power-off on").find("OK"), std::string::npos);
		ASSERT_NE(emulator->Control("ability erp on").find("OK"), std::string::npos);
		m71k::test::WriteFile(paths::ConfigDir() + "/HWProps.ini", "[HAL]\nUpdateCountersInRegistry=1\n");
		// Root administers; "nogroup" may connect without administering.
		m71k::test::WriteFile(paths::ConfigDir() + "/hal.conf",
				      "[Service]\nAdminGroup=root\nClientGroup=nogroup\n");
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, std::u16string(halrpc::kDeviceClassKey) + u"\\0000",
					      key),
			  ERROR_SUCCESS);
		key.SetString(u"HAL_CLSID", ServiceClassId());
		key.SetString(u"FriendlyName", u"Kovan M71k");
		key.SetString(u"HAL_MODEL", u"M71k");
		key.SetString(u"SymbolicName", ToUtf16Lossy(emulator->DevicePath()));
		SetScannerFactory(InProcScannerFactory());
	}
	void TearDown() override
	{
		if (page)
			DestroyHWPropPage(page->PageMode());
		SetScannerFactory({});
		if (service) {
			EXPECT_EQ(service->Stop(), 0);
		}
		emulator.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	// Starts m71k-halsvc and waits for its "serving" line (no sleeps).
	void StartService()
	{
		service = m71k::e2e::StartHalService(M71K_HALSVC_PROGRAM, kInstance, emulator->DevicePath(),
						     M71K_LLD_LIBRARY);
		ASSERT_TRUE(service);
	}

	// Page index of the property sheet, through the plug-in's export.
	void OpenPage(int32_t index)
	{
		auto *layout = new QVBoxLayout(&sheet);
		auto *window = new QWidget(&sheet);
		layout->addWidget(window);
		ASSERT_EQ(CreateHWPropPage(index, window, nullptr, halrpc::kInProcClassId.data(),
					   ServiceClassId().c_str(), nullptr),
			  1);
		page = window->findChild<ZPScannerQTModule *>();
		ASSERT_NE(page, nullptr);
		ASSERT_NE(page->Scanner(), nullptr);
	}
	template <typename W> W *Find(const char *name)
	{
		auto *w = page->findChild<W *>(QString::fromLatin1(name));
		EXPECT_NE(w, nullptr) << name;
		return w;
	}

	// The emulator's NVRAM record and its named values.
	std::vector<uint8_t> NvramBytes()
	{
		const std::string text = emulator->Control("nvram");
		const size_t at = text.find("nvram=");
		std::vector<uint8_t> bytes;
		for (size_t i = at + 6; i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
		     i += 2)
			bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
		return bytes;
	}
	static uint32_t Be(const std::vector<uint8_t> &b, size_t at, size_t n)
	{
		uint32_t v = 0;
		for (size_t i = 0; i < n && at + i < b.size(); ++i)
			v = v << 8 | b[at + i];
		return v;
	}

	std::string emuDir;
	std::unique_ptr<emu::EmulatorServer> emulator;
	std::unique_ptr<m71k::e2e::Process> service;
	QWidget sheet;
	ZPScannerQTModule *page = nullptr; // owned by its page window
	RecordingPrompt prompt;
};

TEST_F(PanelE2e, CleanedCountResetReachesTheScannerAndTheRegistry)
{
	StartService();
	OpenPage(0);
	// A scanner used since its last cleaning (an administrator may set a count).
	IScannerAccess &scanner = *page->Scanner();
	uint32_t status = 0;
	ASSERT_EQ(scanner.LockScanner(static_cast<int32_t>(::getpid()), 5000, status), S_OK);
	std::optional<std::u16string> out;
	ASSERT_EQ(scanner.Control(kCcResetScannerCounter, u"/LYNScanner/CleanCounter", 1234u, out), S_OK);
	ASSERT_EQ(scanner.UnlockScanner(status), S_OK);
	ASSERT_EQ(Be(NvramBytes(), 163, 4), 1234u);
	page->GetScannerInfo();
	ASSERT_EQ(page->findChild<QLabel *>(QStringLiteral("m_lblScnrCfgCleanedCtVal"))->text(),
		  QStringLiteral("1234"));

	Find<QAbstractButton>("m_btnScnrCfgCleanedCtReset")->click();
	EXPECT_TRUE(prompt.shown.empty()) << prompt.shown[0].text.toStdString();
	EXPECT_EQ(Be(NvramBytes(), 163, 4), 0u);
	EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("m_lblScnrCfgCleanedCtVal"))->text(), QStringLiteral("0"));
	// The service copied the counters after the reset.
	RegistryKey info;
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, halrpc::kCounterKey, info), ERROR_SUCCESS);
	std::vector<std::u16string> serials;
	ASSERT_EQ(info.EnumSubKeys(serials), ERROR_SUCCESS);
	ASSERT_EQ(serials.size(), 1u);
	RegistryKey record;
	ASSERT_EQ(info.OpenSubKey(serials[0], record), ERROR_SUCCESS);
	uint32_t cleaned = 1;
	EXPECT_EQ(record.GetDword(u"ClearRollerScanCount", cleaned), ERROR_SUCCESS);
	EXPECT_EQ(cleaned, 0u);
}

TEST_F(PanelE2e, AUserCannotResetAWearCounterEvenThroughTheInProcessApi)
{
	// The service's socket must be reachable for the user.
	::chmod(m71k::test::TempRoot().c_str(), 0711);
	::chmod(paths::RuntimeDir().c_str(), 0711);
	StartService();
	const pid_t child = m71k::test::ForkChild([] {
		const gid_t groups[] = { kNobody };
		if (::setgroups(1, groups) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
			return 10;
		auto hal = hal::CreateInProc();
		Bstr open(OpenRequest());
		Bstr out;
		LynVariant in, outVar;
		if (hal->Control(kCcOpenScanner, open.Get(), out.Receive(), &in, &outVar) != S_OK)
			return 11;
		uint32_t status = 0;
		if (hal->LockScanner(static_cast<int32_t>(::getpid()), &status, 5000) != S_OK)
			return 12;
		auto reset = [&](const char16_t *counter) {
			Bstr name(counter);
			LynVariant zero = LynVariant::UI4(0), result;
			const HRESULT hr =
				hal->Control(kCcResetScannerCounter, name.Get(), out.Receive(), &zero, &result);
			VariantClear(result);
			return hr;
		};
		if (reset(u"/LYNScanner/PickupRollerCount") != E_ACCESSDENIED)
			return 13;
		if (reset(u"/LYNScanner/CleanCounter") != S_OK) // the same user may mark the scanner cleaned
			return 14;
		hal->UnlockScanner(&status);
		return 0;
	});
	EXPECT_EQ(m71k::test::WaitChild(child), 0);
}

TEST_F(PanelE2e, SleepPastPowerOffSendsBothToTheScanner)
{
	StartService();
	OpenPage(0);
	auto *off = Find<QSpinBox>("m_spnScnrCfgPwrOff");
	auto *sleep = Find<QSpinBox>("m_spnScnrCfgPwrSave");
	off->setValue(20);
	Find<QAbstractButton>("m_btnScnrCfgOffTimeoutSet")->click();
	ASSERT_TRUE(prompt.shown.empty()) << prompt.shown[0].text.toStdString();
	ASSERT_EQ(off->value(), 20);
	sleep->setValue(30);
	Find<QAbstractButton>("m_btnScnrCfgTimeoutSet")->click();
	ASSERT_TRUE(prompt.shown.empty()) << prompt.shown[0].text.toStdString();
	const auto nvram = NvramBytes();
	EXPECT_EQ(Be(nvram, 70, 2), 30u);
	EXPECT_EQ(Be(nvram, 122, 2), 30u);
	// The page shows what the scanner now has.
	EXPECT_EQ(sleep->value(), 30);
	EXPECT_EQ(off->value(), 30);
}

TEST_F(PanelE2e, DisablePowerOffHoldsInThePageAndInTheService)
{
	RegistryKey maker;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, halrpc::kMakerKey, maker), ERROR_SUCCESS);
	ASSERT_EQ(maker.SetDword(u"DisablePowerOff", 1), ERROR_SUCCESS);
	StartService();
	OpenPage(0);
	ASSERT_TRUE(Find<QSpinBox>("m_spnScnrCfgPwrOff")->isVisibleTo(page));
	// A row the scanner does not report is not shown at all.
	for (const char *name : { "m_spnScnrCfgPwrOff", "m_spnScnrCfgERP" }) {
		if (!Find<QSpinBox>(name)->isVisibleTo(page))
			continue;
		EXPECT_EQ(Find<QSpinBox>(name)->value(), 0) << name;
		EXPECT_FALSE(Find<QSpinBox>(name)->isEnabled()) << name;
	}
	// A client that skips the page's rule is refused by the service.
	std::optional<std::u16string> current;
	ASSERT_EQ(page->Scanner()->Control(kCcGetCurrent, std::nullopt, std::nullopt, current), S_OK);
	MSXML6StoreSTL doc;
	ASSERT_TRUE(current && doc.ParseXML(*current) && doc.SeekRootNode());
	ASSERT_TRUE(doc.SetInt(u"//OffTimeout/Range/Value", 20));
	std::u16string crafted;
	ASSERT_TRUE(doc.GetXML(crafted));
	std::optional<std::u16string> out;
	EXPECT_EQ(page->Scanner()->Control(kCcSetCurrent, crafted, std::nullopt, out), E_ACCESSDENIED);
	EXPECT_EQ(emulator->Control("nvram").find("power-off=20"), std::string::npos);
}

TEST_F(PanelE2e, AppliedHardwareOptionsAreWrittenByTheService)
{
	StartService();
	OpenPage(2);
	auto *rotate = Find<QAbstractButton>("m_chkDriverHWIP_Rotate");
	ASSERT_TRUE(rotate->isEnabled()); // root administers
	rotate->click();
	EXPECT_EQ(ApplyChanges(2), 1);
	EXPECT_TRUE(prompt.shown.empty());
	IniFile ini(paths::ConfigDir() + "/HWProps.ini");
	EXPECT_EQ(ini.GetInt(u"TWAIN", u"HWIP_Rotate", 1), 0);
	EXPECT_EQ(ini.GetInt(u"TWAIN", u"HWIP_Filter", 0), 1);
	EXPECT_EQ(ini.GetInt(u"HAL", u"UpdateCountersInRegistry", 0), 1); // the rest of the file kept
}

} // namespace
} // namespace m71k::cfgui::test
