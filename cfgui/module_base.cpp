/*
 * The panel module base shared by the property pages. It records the device found through the
 * class key, keeps the scanner adapter it is given, and sends HAL controls and option writes
 * through that adapter. Options are read straight from HWProps.ini, but written only through the
 * scanner's SetOption. The driver settings page loads its switches and preset list, records edits
 * through MarkChanged, and writes everything back in ApplyDriversPage, which runs from
 * ApplyChanges.
 */
#include "cfgui/module_base.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "cfgui/device_key.h"
#include "cfgui/languages.h"
#include "cfgui/panel_text.h"
#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/xmlstore/xmlstore.h"
#include "ui_DriversConfig.h"

using namespace m71k;
using namespace m71k::cfgui;

namespace {

std::u16string U16(const QString &s)
{
	return s.toStdU16String();
}

// A preset is a TWAIN settings document with at least one document
// source, image source and stream (the blanks are part of the path the
// front ends use).
constexpr char16_t kPresetPath[] =
	u"/Scanner/DocumentSources/List/Item[@Name=\"DocumentSource\"]      "
	u"/ImageSources/List/Item[@Name=\"ImageSource\"]/Streams/List/Item[@Name=\"Stream\"]";

} // namespace

CZPScannerQTModuleBase::CZPScannerQTModuleBase(int32_t pageMode, QWidget *hostWidget, void *hostData,
					       HostCallback callback)
    : m_pageMode(pageMode), m_hostWidget(hostWidget), m_hostData(hostData), m_callback(callback)
{
	setContextMenuPolicy(Qt::NoContextMenu);
	// Translations go in before the drivers page is built, so the texts setupUi sets are already
	// translated.
	LoadTranslations();
	if (m_pageMode == kDriverSettings)
		BuildDriversPage();
	InitVars();
}

CZPScannerQTModuleBase::~CZPScannerQTModuleBase() = default;

void CZPScannerQTModuleBase::InitVars()
{
	AddResourceFonts();
}

// --- device and scanner -----------------------------------------------------

void CZPScannerQTModuleBase::setGuid(const QString &identifier)
{
	// An identifier that matches no class subkey leaves the key path and names empty; the title is
	// then a space and the translated word.
	m_deviceId = identifier;
	const DeviceKey key = FindDeviceKey(U16(identifier));
	m_deviceKeyPath = QString::fromStdU16String(key.path);
	m_friendlyName = QString::fromStdU16String(key.friendlyName);
	m_halModel = QString::fromStdU16String(key.halModel);
	m_imageProcessing = QString::fromStdU16String(key.imageProcessing);
	m_title = m_friendlyName + QLatin1Char(' ') +
		  QCoreApplication::translate("ZPScannerQTModuleConfigPanel", "Properties");
}

QString CZPScannerQTModuleBase::DeviceValue(const QString &name) const
{
	return QString::fromStdU16String(ReadDeviceValue(U16(m_deviceKeyPath), U16(name)));
}

void CZPScannerQTModuleBase::setModule_Instance(QObject *instance)
{
	// By class name rather than qobject_cast: the host's ScannerObject
	// comes from its own copy of the class's meta-object.
	auto *object =
		instance ? static_cast<ScannerObject *>(instance->qt_metacast("m71k::cfgui::ScannerObject")) : nullptr;
	// A null object or one that is not a ScannerObject leaves no scanner. HAL controls then return
	// E_NOINTERFACE, and under the service policy Access gives no rights.
	m_scanner = object ? object->Scanner() : nullptr;
	RefreshAfterNewScanner();
}

void CZPScannerQTModuleBase::SetScanner(std::shared_ptr<IScannerAccess> scanner)
{
	m_scanner = std::move(scanner);
	RefreshAfterNewScanner();
}

void CZPScannerQTModuleBase::notifyChanged()
{
	RefreshInfo();
}

QPixmap *CZPScannerQTModuleBase::getImage(int index)
{
	static const char *const kImages[] = { ":/images/M71k.png",	   ":/images/AppIcon2.png",
					       ":/images/AppIcon2.png",	   ":/images/QVConnector.png",
					       ":/images/QVLogo.png",	   ":/images/CalibrateScanner.png",
					       ":/images/CleanScanner.png" };
	// Indexes 0 to 6 pick from the table, with 1 and 2 sharing one image; any other index gets the
	// generic scanner image. The pixmap is new and has no parent, so the caller must delete it.
	const bool known = index >= 0 && index < static_cast<int>(std::size(kImages));
	return new QPixmap(QString::fromLatin1(known ? kImages[index] : ":/images/Scanner.png"));
}

HRESULT CZPScannerQTModuleBase::SendHALControl(int32_t code, const std::optional<std::u16string> &xmlIn,
					       std::optional<std::u16string> *xmlOut, std::optional<uint32_t> ui4In)
{
	if (!m_scanner)
		return E_NOINTERFACE;
	std::optional<std::u16string> local;
	// Without xmlOut, the output lands in a local that is only logged and then dropped.
	std::optional<std::u16string> &out = xmlOut ? *xmlOut : local;
	out.reset();
	const HRESULT hr = m_scanner->Control(code, xmlIn, ui4In, out);
	if (!xmlOut && local)
		qWarning("SendHALControl losing orphaned XML output: %s",
			 QString::fromStdU16String(*local).toUtf8().constData());
	return hr;
}

PanelAccess CZPScannerQTModuleBase::Access() const
{
	return AccessPolicy().AccessOf(m_scanner.get());
}

bool CZPScannerQTModuleBase::ParseRoot(MSXML6StoreSTL &store, const std::optional<std::u16string> &xml)
{
	// False when the XML is absent, does not parse, or has no root node.
	return xml && store.ParseXML(*xml) && store.SeekRootNode();
}

// --- options -------------------------------------------------------------------

std::string CZPScannerQTModuleBase::OptionsPath()
{
	return paths::ConfigDir() + "/HWProps.ini";
}

int CZPScannerQTModuleBase::GetProfileInt(const QString &key, int def, const QString &section) const
{
	// Read straight from the file, unlike writes, which go through the service.
	return IniFile(OptionsPath()).GetInt(U16(section), U16(key), def);
}

QString CZPScannerQTModuleBase::GetProfileString(const QString &key, const QString &def) const
{
	// Strings come only from the TWAIN section; a missing key gives def.
	const auto value = IniFile(OptionsPath()).GetString(u"TWAIN", U16(key));
	return value ? QString::fromStdU16String(*value) : def;
}

bool CZPScannerQTModuleBase::WriteOption(const QString &key, const QString &value)
{
	// The file belongs to the service: it checks who asks and what.
	return m_scanner && m_scanner->SetOption(u"TWAIN", U16(key), U16(value)) == S_OK;
}

bool CZPScannerQTModuleBase::WriteSwitch(const char *key, bool on)
{
	// Switches are stored as "1" or "0".
	return WriteOption(QString::fromLatin1(key), on ? QStringLiteral("1") : QStringLiteral("0"));
}

// --- change and apply ----------------------------------------------------------

void CZPScannerQTModuleBase::MarkChanged()
{
	m_changed = true;
	// The host is called with 1 on every change, whether or not m_changed was already set.
	if (m_callback)
		m_callback(m_hostData, 1);
}

bool CZPScannerQTModuleBase::ReportWriteFailure()
{
	ShowError(M71K_MODULE_TR("The settings could not be saved."));
	// A failed save keeps the page marked changed, so a later apply tries again.
	MarkChanged();
	return false;
}

bool CZPScannerQTModuleBase::ApplyChanges()
{
	// Only the drivers page writes anything, and only after a change; otherwise apply succeeds at
	// once.
	if (m_pageMode != kDriverSettings || !m_changed)
		return true;
	return ApplyDriversPage();
}

// --- message boxes ---------------------------------------------------------------

QMessageBox::StandardButton CZPScannerQTModuleBase::Ask(const Prompt &prompt)
{
	// Prompts are parented to the host's widget when there is one.
	return UserPrompt().Show(m_hostWidget ? m_hostWidget : this, prompt);
}

void CZPScannerQTModuleBase::ShowError(const QString &text)
{
	Prompt p;
	p.icon = QMessageBox::Critical;
	p.title = M71K_MODULE_TR("Error Occurred");
	p.text = text;
	Ask(p);
}

QString CZPScannerQTModuleBase::NoConnectionText() const
{
	return M71K_MODULE_TR("No connection with device");
}

void CZPScannerQTModuleBase::ShowFailure(HRESULT hr, const QString &otherwise)
{
	// A busy scanner gets its own message instead of otherwise.
	ShowError(hr == kHalScannerBusy ? M71K_MODULE_TR("The scanner is in use by another application.") : otherwise);
}

QString CZPScannerQTModuleBase::NotAdminTooltip(const QString &controlPanelText) const
{
	// Only AdminMember sees the given text; every other level gets the administrative-privileges
	// text.
	return Access().level == PanelLevel::AdminMember
		       ? controlPanelText
		       : M71K_MODULE_TR("You need administrative privileges to change this setting.");
}

// --- Driver settings page ----------------------------------------------------------

void CZPScannerQTModuleBase::BuildDriversPage()
{
	m_driversWidget = new QWidget(this);
	m_drivers = std::make_unique<Ui::DriversConfig>();
	m_drivers->setupUi(m_driversWidget);
	auto *layout = new QVBoxLayout(this);
	layout->setContentsMargins(0, 0, 0, 0);
	layout->addWidget(m_driversWidget);
	m_drivers->m_cbxDriversProfile->setPopupBelow(true);
	// FailOpenNotPresent is hidden but is still loaded and written with the other switches.
	m_drivers->m_chkDriversTWAINFailOpenNotPresent->hide();
	adjustSize();
}

namespace {

// A pointer to a member of the form, so one table drives enabling, loading and writing of every
// switch.
struct DriverOption {
	QCheckBox *Ui::DriversConfig::*box;
	const char *key;
};

// In the order they are written.
const DriverOption kDriverOptions[] = {
	{ &Ui::DriversConfig::m_chkDriversWIA1, "EMULATE_WIA_1_0" },
	{ &Ui::DriversConfig::m_chkDriversDefaultWIAUI, "DEFAULT_WIA_UI" },
	{ &Ui::DriversConfig::m_chkDriversTWAINAutoXfer, "TWAIN_AutoXfer" },
	{ &Ui::DriversConfig::m_chkDriversTWAINAutoClose, "TWAIN_AutoClose" },
	{ &Ui::DriversConfig::m_chkDriversTWAINForceUILess, "TWAIN_ForceUILess" },
	{ &Ui::DriversConfig::m_chkDriversTWAINProfileOverrides, "TWAIN_ProfileOverrides" },
	{ &Ui::DriversConfig::m_chkDriversTWAINEndUserCompression, "TWAIN_EndUserCompression" },
	{ &Ui::DriversConfig::m_chkDriversTWAINRememberCompression, "TWAIN_RememberCompression" },
	{ &Ui::DriversConfig::m_chkDriversTWAINFailOpenNotPresent, "TWAIN_FailOpenNotPresent" },
	{ &Ui::DriversConfig::m_chkDriversTWAINTopmost, "TWAIN_Topmost" },
	{ &Ui::DriversConfig::m_chkDriversLock, "DriversSettingsLock" },
	{ &Ui::DriversConfig::m_chkDriversTWAINUnsupportedErr, "TWAIN_Seq_Unsupport" },
	{ &Ui::DriversConfig::m_chkDriversTWAINSuppressEnableDSFailure, "TWAIN_SuppressEnableDSFailure" },
};

// The stored names for the first two list entries; any other entry is stored under its own text.
const QString kDefaultProfile = QStringLiteral("_");
const QString kLastUsedProfile = QStringLiteral("@Last@used@");

} // namespace

void CZPScannerQTModuleBase::LoadDriversPage()
{
	if (!m_drivers)
		return;
	Ui::DriversConfig &ui = *m_drivers;
	// Without administrator rights, every switch and the profile list are disabled and carry a
	// tooltip saying why.
	const bool admin = Access().IsAdministrator();
	const QString tooltip = NotAdminTooltip(M71K_MODULE_TR(
		"This option can only be changed when the scanner properties windows are opened from the Windows "
		"Control Panel."));
	for (const DriverOption &o : kDriverOptions) {
		(ui.*o.box)->setEnabled(admin);
		if (!admin)
			(ui.*o.box)->setToolTip(tooltip);
	}
	ui.m_cbxDriversProfile->setEnabled(admin);
	if (!admin)
		ui.m_cbxDriversProfile->setToolTip(tooltip);

	// Auto transfer needs a media sensor (or a scanner combined with one).
	std::optional<std::u16string> supported;
	MSXML6StoreSTL doc;
	// When the supported features cannot be read, auto transfer stays visible but disabled. It is
	// hidden only when the answer has no media sensor and the device key names nothing to combine
	// with.
	if (SendHALControl(kCcGetSupported, std::nullopt, &supported) != S_OK || !ParseRoot(doc, supported)) {
		ui.m_chkDriversTWAINAutoXfer->setEnabled(false);
	} else {
		std::u16string ignored;
		const bool sensor = doc.SetContext(u"/.//Item[@Name=\"Sensor\"][@Type=\"Media\"]");
		if (!sensor && DeviceValue(QStringLiteral("CombineWith")).isEmpty()) {
			ui.m_chkDriversTWAINAutoXfer->hide();
			ui.m_chkDriversTWAINAutoXfer->setEnabled(false);
		}
	}

	for (const DriverOption &o : kDriverOptions) {
		// Blocking signals keeps the WIA switch's slot from prompting or marking the page changed
		// while values load.
		const QSignalBlocker block(ui.*o.box);
		(ui.*o.box)->setChecked(GetProfileInt(QString::fromLatin1(o.key), 0) != 0);
	}
	// The loaded WIA state is the baseline that both the change prompt and the power-cycle notice
	// compare against.
	m_loadedWia1 = ui.m_chkDriversWIA1->isChecked();
	// A missing DriversProfile means the last used settings.
	FillPresets(GetProfileString(QStringLiteral("DriversProfile"), kLastUsedProfile));
}

void CZPScannerQTModuleBase::FillPresets(const QString &current)
{
	CCmbBox *list = m_drivers->m_cbxDriversProfile;
	const QSignalBlocker block(list);
	list->clear();
	list->addItem(QCoreApplication::translate("DriversConfig", "Default settings"));
	list->addItem(QCoreApplication::translate("DriversConfig", "Last used settings"));
	// Anything but the default marker selects "Last used settings" first; a preset with the
	// current name, added below, takes over the selection.
	list->setCurrentIndex(current == kDefaultProfile ? 0 : 1);

	// The model name comes from the device key; it names a folder only
	// when it is a plain name.
	static const QRegularExpression kPlainName(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
	const QStringList roots = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
	// With no data location, or a model name that is not plain (one with a slash or a dot, say),
	// only the two fixed entries appear.
	if (roots.isEmpty() || !kPlainName.match(m_halModel).hasMatch())
		return;
	const QString folder = roots.first() + QStringLiteral("/Orvendale/TWAIN/") + m_halModel;
	QDir().mkpath(folder);
	const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
	for (const QFileInfo &file : files) {
		// Skips files starting with LastUsed and files that fail to load or lack the preset path.
		// Each entry shows the name without its last extension, so "Office.a.xml" gives
		// "Office.a".
		if (file.fileName().startsWith(QStringLiteral("LastUsed")))
			continue;
		MSXML6StoreSTL preset;
		if (!preset.LoadFromFile(U16(file.absoluteFilePath())) || !preset.SetContext(kPresetPath))
			continue;
		const QString name = file.completeBaseName();
		list->addItem(name);
		if (name == current)
			list->setCurrentIndex(list->count() - 1);
	}
}

void CZPScannerQTModuleBase::on_m_chkDriversWIA1_stateChanged(int state)
{
	const bool checked = state == Qt::Checked;
	// Only a change away from the loaded state asks. Answering No sets the box back, which
	// re-enters this slot with the loaded state and returns at once.
	if (checked == m_loadedWia1)
		return;
	Prompt p;
	p.icon = QMessageBox::Information;
	p.title = M71K_MODULE_TR("Attention!");
	p.text = M71K_MODULE_TR("This will change WIA driver behaviour. Do you want to continue?");
	p.buttons = QMessageBox::Yes | QMessageBox::No;
	p.defaultButton = QMessageBox::No;
	if (Ask(p) == QMessageBox::Yes)
		MarkChanged();
	else
		m_drivers->m_chkDriversWIA1->setChecked(!checked);
}

bool CZPScannerQTModuleBase::ApplyDriversPage()
{
	Ui::DriversConfig &ui = *m_drivers;
	bool ok = true;
	// Every switch is attempted even after a failure, because the write comes before && ok.
	for (const DriverOption &o : kDriverOptions)
		ok = WriteSwitch(o.key, (ui.*o.box)->isChecked()) && ok;
	QString profile = ui.m_cbxDriversProfile->currentText();
	if (ui.m_cbxDriversProfile->currentIndex() == 0)
		profile = kDefaultProfile;
	else if (ui.m_cbxDriversProfile->currentIndex() == 1)
		profile = kLastUsedProfile;
	ok = WriteOption(QStringLiteral("DriversProfile"), profile) && ok;
	if (!ok)
		return ReportWriteFailure();
	// The power-cycle notice appears only when the saved WIA switch differs from the loaded value.
	if (ui.m_chkDriversWIA1->isChecked() != m_loadedWia1) {
		Prompt p;
		p.icon = QMessageBox::Information;
		p.title = M71K_MODULE_TR("Attention!");
		p.text = M71K_MODULE_TR("Power cycle the scanner and click OK.");
		Ask(p);
	}
	return true;
}
