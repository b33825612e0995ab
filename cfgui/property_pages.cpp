#include "cfgui/property_pages.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "cfgui/languages.h"
#include "cfgui/scanner_module.h"

using namespace m71k;
using namespace m71k::cfgui;

namespace {

constexpr int32_t kPageCount = 3;

// The sheet's state: the open pages and their shared scanner. Used from
// the user-interface thread only.
struct Sheet {
	std::vector<QPointer<ZPScannerQTModule>> pages;
	std::shared_ptr<IScannerAccess> scanner;
	ScannerFactory factory;
};

Sheet &TheSheet()
{
	static Sheet sheet;
	return sheet;
}

const char *PageName(int32_t index, const char **context)
{
	static const char *const kNames[] = { QT_TRANSLATE_NOOP("Global", "Device settings"),
					      QT_TRANSLATE_NOOP("Global", "Driver settings"),
					      QT_TRANSLATE_NOOP("ZPScannerQTModule", "HW IP") };
	*context = index == 2 ? "ZPScannerQTModule" : "Global";
	return kNames[index];
}

HRESULT OpenScanner(IScannerAccess &scanner, const char16_t *serviceClassId)
{
	const std::u16string xml =
		u"<HAL_CLSID>\r\n\t" + std::u16string(serviceClassId ? serviceClassId : u"") + u"\r\n</HAL_CLSID>";
	std::optional<std::u16string> out;
	return scanner.Control(kCcOpenScanner, xml, std::nullopt, out);
}

void CloseScanner(Sheet &sheet)
{
	if (!sheet.scanner)
		return;
	// Also when no lock was taken: the service answers an unlock without
	// one, and the close must follow whatever happened before.
	uint32_t status = 0;
	sheet.scanner->UnlockScanner(status);
	std::optional<std::u16string> out;
	sheet.scanner->Control(kCcCloseScanner, std::nullopt, std::nullopt, out);
	sheet.scanner.reset();
}

} // namespace

namespace m71k::cfgui {

void SetScannerFactory(ScannerFactory factory)
{
	TheSheet().factory = std::move(factory);
}

} // namespace m71k::cfgui

int32_t GetHWPPCount()
{
	return kPageCount;
}

int32_t GetHWPPName(int32_t index, BSTR *name)
{
	if (index < 0 || index >= kPageCount || !name)
		return 0;
	LoadTranslations();
	const char *context = nullptr;
	const char *source = PageName(index, &context);
	// Without an application there are no translators: English.
	const QString text = QCoreApplication::instance() ? QCoreApplication::translate(context, source)
							  : QString::fromLatin1(source);
	*name = SysAllocString(reinterpret_cast<const char16_t *>(text.utf16()));
	return 1;
}

int32_t CreateHWPropPage(int32_t index, QWidget *pageWindow, void *hostData, const char16_t *objectClassId,
			 const char16_t *serviceClassId, void (*callback)(void *, int32_t))
{
	if (index < 0 || index >= kPageCount)
		return 0;
	Sheet &sheet = TheSheet();
	if (!sheet.scanner) {
		const ScannerFactory &factory = sheet.factory ? sheet.factory : DefaultScannerFactory();
		// An identifier that names no class leaves the pages without a
		// scanner (they say so); a scanner that cannot be opened, none.
		if (auto scanner = factory && objectClassId ? factory(objectClassId) : nullptr) {
			if (OpenScanner(*scanner, serviceClassId) != S_OK)
				return 0;
			sheet.scanner = std::move(scanner);
		}
	}
	LoadTranslations();
	auto *module = new ZPScannerQTModule(index, pageWindow, hostData, callback);
	if (pageWindow) {
		module->setParent(pageWindow);
		if (QLayout *layout = pageWindow->layout())
			layout->addWidget(module);
		else
			module->move(6, 6);
	}
	module->setGuid(QString::fromUtf16(serviceClassId ? serviceClassId : u""));
	if (pageWindow && !module->FriendlyName().isEmpty())
		pageWindow->window()->setWindowTitle(module->Title());
	module->SetScanner(sheet.scanner);
	if (index == CZPScannerQTModuleBase::kDriverSettings)
		module->LoadDriversPage();
	sheet.pages.push_back(module);
	module->show();
	return 1;
}

int32_t DestroyHWPropPage(int32_t index)
{
	Sheet &sheet = TheSheet();
	// Pages whose window the host already deleted are gone with it.
	std::erase_if(sheet.pages, [](const QPointer<ZPScannerQTModule> &page) { return page.isNull(); });
	const auto it =
		std::find_if(sheet.pages.begin(), sheet.pages.end(),
			     [&](const QPointer<ZPScannerQTModule> &page) { return page->PageMode() == index; });
	if (it == sheet.pages.end()) {
		if (sheet.pages.empty())
			CloseScanner(sheet);
		return 0;
	}
	delete it->data();
	sheet.pages.erase(it);
	if (sheet.pages.empty())
		CloseScanner(sheet);
	return 1;
}

int32_t ApplyChanges(int32_t index)
{
	bool ok = true;
	for (const auto &page : TheSheet().pages)
		if (page && page->PageMode() == index)
			ok = page->ApplyChanges() && ok;
	return ok ? 1 : 0;
}
