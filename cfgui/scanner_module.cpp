/*
 * Builds the scanner panel's page widgets and keeps them in step with the scanner. The page mode
 * picks the forms: the module form builds the configuration and document panels, device settings
 * builds the configuration form, HW IP builds its own form, and any other mode builds none here.
 * Refreshes read the HAL info and supported XML, fill the labels, counters and power-time rows,
 * then set access-dependent state and maybe start the maintenance reminder. Timeout changes read
 * the current XML, edit it and send it back. Counter resets lock, reset, unlock and refresh.
 * ApplyChanges writes settings by page mode. m_cfg, m_doc and m_hwip stay null for forms not
 * built.
 */
#include "cfgui/scanner_module.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <unistd.h>

#include "cfgui/device_key.h"
#include "cfgui/panel_text.h"
#include "cfgui/zp_panel.h"
#include "common/platform/registry.h"
#include "common/xmlstore/xmlstore.h"
#include "ui_ZPScannerQTModuleConfigPanel.h"
#include "ui_ZPScannerQTModuleConfigPanelHWIP.h"
#include "ui_ZPScannerQTModuleDocPanel.h"

using namespace m71k;
using namespace m71k::cfgui;

namespace {

// Time between a refresh finding a counter due and the reminder appearing; the timer is
// single-shot, so each start fires at most once.
constexpr int kReminderDelayMs = 2000;
// Milliseconds LockScanner may wait before a counter reset gives up.
constexpr uint32_t kResetLockTimeoutMs = 5000;

// One reminder on screen per process, whichever module shows it.
bool g_reminderOnScreen = false;

// Callers decide on found, not on the text, because a missing value and an empty one both give an
// empty QString.
QString Text(MSXML6StoreSTL &store, const char16_t *path, bool &found)
{
	std::u16string value;
	found = store.GetString(path, value);
	return QString::fromStdU16String(value);
}

// Counters are unsigned 64-bit: a count past 2^31 must neither show
// negative nor stop the reminder.
quint64 Count(const QString &text)
{
	// Text that does not parse as an unsigned number, such as an empty string, counts as 0, so its
	// label shows 0.
	bool ok = false;
	const quint64 value = text.trimmed().toULongLong(&ok);
	return ok ? value : 0;
}

// Zero margins let the single form fill the host's page widget.
void PutLayout(QWidget *parent, QWidget *child)
{
	auto *layout = new QVBoxLayout(parent);
	layout->setContentsMargins(0, 0, 0, 0);
	layout->addWidget(child);
}

// The number in a spin box: "Never" (the special text at the minimum) is 0.
int SpinMinutes(const QSpinBox *spin)
{
	// For example, a power-off spin box with minimum 14 and special text "Never" showing 14 yields
	// 0, the value the scanner takes as never.
	if (!spin->specialValueText().isEmpty() && spin->value() == spin->minimum())
		return 0;
	return spin->value();
}

} // namespace

// --- construction -----------------------------------------------------------------

ZPScannerQTModule::ZPScannerQTModule() : CZPScannerQTModuleBase(kModuleForm, nullptr, nullptr, nullptr)
{
	// Both panels are children of this module and are what getCfgPanelUI and getDocPanelUI hand
	// out for index 0.
	m_cfgPanel = new ZPPanel(this);
	m_docPanel = new ZPPanel(this);
	BuildConfigForm(m_cfgPanel);
	BuildDocForm(m_docPanel);
	// Needs m_cfg, so it must follow BuildConfigForm.
	HideUnofferedControls();
	// Items without data carry their text as data.
	for (int i = 0; i < m_doc->m_cbxScnrDocSpeed->count(); ++i)
		if (!m_doc->m_cbxScnrDocSpeed->itemData(i).isValid())
			m_doc->m_cbxScnrDocSpeed->setItemData(i, m_doc->m_cbxScnrDocSpeed->itemText(i));
	// Connected by hand because this slot's name does not follow the on_ pattern ConnectSlots
	// looks for.
	connect(m_doc->m_lnkScnrDocHelp, &QLabel::linkActivated, this, &ZPScannerQTModule::slotOnLinkActivated);
	// Must run after the forms are built, since it only sees the children that exist when it runs.
	ConnectSlots();
}

ZPScannerQTModule::ZPScannerQTModule(int32_t pageMode, QWidget *hostWidget, void *hostData, HostCallback callback)
    : CZPScannerQTModuleBase(pageMode, hostWidget, hostData, callback)
{
	// Only these two modes build a form here; any other mode leaves the module empty at this
	// point.
	if (pageMode == kDeviceSettings) {
		auto *page = new QWidget(this);
		BuildConfigForm(page);
		PutLayout(this, page);
		HideUnofferedControls();
	} else if (pageMode == kHardwareIP) {
		auto *page = new QWidget(this);
		BuildHWIPForm(page);
		PutLayout(this, page);
	}
	ConnectSlots();
	// Sizes the module to the form just laid out before the host shows it.
	adjustSize();
}

ZPScannerQTModule::~ZPScannerQTModule() = default;

void ZPScannerQTModule::BuildConfigForm(QWidget *container)
{
	// setupUi creates the form's widgets as children of container; m_cfg only holds the pointers
	// into them.
	m_cfg = std::make_unique<Ui::ZPScannerQTModuleConfigPanel>();
	m_cfg->setupUi(container);
	Ui::ZPScannerQTModuleConfigPanel &ui = *m_cfg;
	// Index 0 is the sleep row, 1 the power-off row and 2 the ERP row; SetTimeout, ResetTimeout
	// and SendTimeout take these indexes, and SendTimeout treats 0 as sleep.
	m_power[0] = { ui.m_lblScnrCfgPwrSave,		ui.m_spnScnrCfgPwrSave,
		       ui.m_btnScnrCfgTimeoutSet,	ui.m_btnScnrCfgTimeoutReset,
		       u"/LYNScanner/PowerSaveTimeout", u"/.//HardwareSettings/SleepTimeout/Range/Value",
		       u"//SleepTimeout/Range/Value",	u"//SleepTimeout/Range/Value" };
	m_power[1] = { ui.m_lblScnrCfgPwrOff,
		       ui.m_spnScnrCfgPwrOff,
		       ui.m_btnScnrCfgOffTimeoutSet,
		       ui.m_btnScnrCfgOffTimeoutReset,
		       u"/LYNScanner/PowerOffTimeout",
		       u"/.//HardwareSettings/OffTimeout/Range/Value",
		       u"/.//HardwareSettings/OffTimeout/Range/Value",
		       u"//./HardwareSettings/OffTimeout/Range/Value" };
	m_power[2] = { ui.m_lblScnrCfgERP,
		       ui.m_spnScnrCfgERP,
		       ui.m_btnScnrCfgERPTimeoutSet,
		       ui.m_btnScnrCfgERPTimeoutReset,
		       u"/LYNScanner/ERPTimeout",
		       u"/.//HardwareSettings/ERPTimeout/Range/Value",
		       u"/.//HardwareSettings/ERPTimeout/Range/Value",
		       u"//./HardwareSettings/ERPTimeout/Range/Value" };
	// DecideReminder starts this timer; onMaintenanceTimer1 shows the reminder when it fires.
	m_maintenanceTimer.setSingleShot(true);
	m_maintenanceTimer.setInterval(kReminderDelayMs);
	connect(&m_maintenanceTimer, &QTimer::timeout, this, &ZPScannerQTModule::onMaintenanceTimer1);
}

void ZPScannerQTModule::BuildDocForm(QWidget *container)
{
	m_doc = std::make_unique<Ui::ZPScannerQTModuleDocPanel>();
	m_doc->setupUi(container);
	// QLabel gives itself strong focus whenever it gets a text with a
	// link, which the form's translation step sets after the policy.
	m_doc->m_lnkScnrDocHelp->setFocusPolicy(Qt::WheelFocus);
}

void ZPScannerQTModule::BuildHWIPForm(QWidget *container)
{
	m_hwip = std::make_unique<Ui::ZPScannerQTModuleConfigPanelHWIP>();
	m_hwip->setupUi(container);
}

void ZPScannerQTModule::HideUnofferedControls()
{
	// Assumes m_cfg is built. The hidden controls stay hidden whatever FillAccess later enables.
	Ui::ZPScannerQTModuleConfigPanel &ui = *m_cfg;
	for (QWidget *w : std::initializer_list<QWidget *> {
		     ui.m_btnScnrCfgScanHistorySimplexReset, ui.m_btnScnrCfgScanHistoryDuplexReset,
		     ui.m_btnScnrCfgMultifeedCtReset, ui.m_btnScnrCfgJamCtReset, ui.m_chkFW, ui.m_btnUpdateFirmware,
		     ui.m_lblScnrCfgAboutDofsHdr, ui.m_lblScnrCfgAboutDofsVal })
		w->hide();
}

void ZPScannerQTModule::ConnectSlots()
{
	// connectSlotsByName, without its warning for every slot whose widget
	// this page mode does not build. The forms' widgets are this
	// module's descendants now (a host may take the panels later; the
	// connections stay).
	const QMetaObject *mo = metaObject();
	// One snapshot of all descendants, taken after the forms are built.
	const QList<QObject *> children = findChildren<QObject *>();
	for (int i = 0; i < mo->methodCount(); ++i) {
		const QByteArray slot = mo->method(i).methodSignature();
		if (!slot.startsWith("on_"))
			continue;
		for (QObject *child : children) {
			// For example, slot "on_m_btnScnrCfgRollerCtReset_clicked()" and a child named
			// m_btnScnrCfgRollerCtReset give the prefix "on_m_btnScnrCfgRollerCtReset_", and
			// "clicked()" is looked up as that child's signal.
			const QByteArray prefix = "on_" + child->objectName().toLatin1() + '_';
			if (child->objectName().isEmpty() || !slot.startsWith(prefix))
				continue;
			const int signal = child->metaObject()->indexOfSignal(slot.mid(prefix.size()).constData());
			// Stops at the first child that connects, so each slot gets at most one connection.
			// Children without a matching signal are passed over without a warning.
			if (signal >= 0 && QMetaObject::connect(child, signal, this, i))
				break;
		}
	}
}

QWidget *ZPScannerQTModule::getDocPanelUI(int index)
{
	// Only index 0 has a panel; it is the one built by the module-form constructor.
	return index == 0 ? m_docPanel : nullptr;
}

QString ZPScannerQTModule::getDocPanelTabName(int)
{
	// Every index gets the same tab name.
	return m_tabName;
}

QWidget *ZPScannerQTModule::getCfgPanelUI(int index)
{
	return index == 0 ? m_cfgPanel : nullptr;
}

QString ZPScannerQTModule::getCfgPanelTabName(int)
{
	return m_tabName;
}

// --- refresh ---------------------------------------------------------------------

void ZPScannerQTModule::RefreshAfterNewScanner()
{
	// Each form refreshes only if built. The configuration form is read again after
	// UpdateConfigSettings loads the warning checkbox, so the second GetScannerInfo runs
	// DecideReminder with the checkbox as stored in the profile.
	if (m_cfg)
		GetScannerInfo();
	if (m_doc)
		UpdateDocSettings();
	if (m_cfg) {
		UpdateConfigSettings();
		GetScannerInfo();
	}
	if (m_doc)
		UpdateDocSettings();
	if (m_hwip)
		UpdateHWIPSettings();
}

void ZPScannerQTModule::RefreshInfo()
{
	if (m_cfg)
		GetScannerInfo();
	if (m_doc)
		UpdateDocSettings();
}

void ZPScannerQTModule::UpdateConfigSettings()
{
	if (!m_cfg)
		return;
	const QSignalBlocker block(m_cfg->m_chkScnrCfgWarning);
	// Checked unless the profile holds a value other than 1; an unset value defaults to 1. The
	// blocker keeps the load from reaching any slot connected to toggling.
	m_cfg->m_chkScnrCfgWarning->setChecked(GetProfileInt(QStringLiteral("MaintenanceWarning"), 1) == 1);
}

QString ZPScannerQTModule::FirmwareUpdaterKey() const
{
	// The name is cut before '#', and the character before it is dropped too. For example,
	// "Scanner #2" has '#' at 8 and becomes "Scanner" without the space. A '#' at index 0 or 1
	// leaves the name whole.
	QString name = m_friendlyName;
	const int hash = name.indexOf(QLatin1Char('#'));
	if (hash > 1)
		name = name.left(hash - 1);
	return QStringLiteral("Software\\Orvendale\\FWUpdater\\") + name;
}

bool ZPScannerQTModule::GetScannerInfo()
{
	if (!m_cfg || !Scanner())
		return false;
	Ui::ZPScannerQTModuleConfigPanel &ui = *m_cfg;
	// A missing value reads as 0. The box is checked unless the value is 2, which matches
	// ApplyDeviceSettings writing 0 for checked and 2 for unchecked.
	const auto notAsking =
		RegReadDword(Hive::CurrentUser, FirmwareUpdaterKey().toStdU16String(), u"NotAsking").value_or(0);
	{
		const QSignalBlocker block(ui.m_chkFW);
		ui.m_chkFW->setChecked(notAsking != 2);
	}

	std::optional<std::u16string> supportedXml;
	MSXML6StoreSTL supported;
	// When the supported XML cannot be read, the power rows keep the ranges they already have.
	const bool haveSupported = SendHALControl(kCcGetSupported, std::nullopt, &supportedXml) == S_OK &&
				   ParseRoot(supported, supportedXml);

	bool result = false;
	std::optional<std::u16string> infoXml;
	MSXML6StoreSTL info;
	// On failure every label keeps its previous text and the result is false. Access and the
	// reminder decision still run below.
	if (Scanner()->Control(kCcInfo, std::nullopt, std::nullopt, infoXml) == S_OK && ParseRoot(info, infoXml)) {
		bool found = false;
		QString text = Text(info, u"/LYNScanner/SerialNumber", found);
		if (found)
			ui.m_lblScnrCfgSerNumVal->setText(text.toUpper());
		text = Text(info, u"/LYNScanner/FirmwareVersion", found);
		if (found) {
			ui.m_lblScnrCfgFwVersionVal->setText(text);
			// Kept so FillAccess can compare it with the default firmware version.
			m_firmwareVersion = text;
		}
		text = Text(info, u"/LYNScanner/DriverVersion", found);
		if (found)
			ui.m_lblScnrCfgDrvVersionVal->setText(text);
		text = Text(info, u"/LYNScanner/DateOfFirstScan", found);
		if (found)
			ui.m_lblScnrCfgAboutDofsVal->setText(text);
		text = Text(info, u"/LYNScanner/TWAINDSVersion", found);
		if (found)
			ui.m_lblScnrCfgTwainVersionVal->setText(text);

		SetupPowerRows(info, haveSupported ? &supported : nullptr);

		// Only the three counts with a keep pointer feed the reminder; the others are just
		// displayed.
		const struct {
			const char16_t *path;
			QLabel *label;
			quint64 *keep;
		} counters[] = {
			{ u"/LYNScanner/PickupRollerCount", ui.m_lblScnrCfgRollerCtVal, &m_rollerCount },
			{ u"/LYNScanner/ReverseRollerCount", ui.m_lblScnrCfgPadCtVal, &m_padCount },
			{ u"/LYNScanner/CleanCounter", ui.m_lblScnrCfgCleanedCtVal, &m_cleanedCount },
			{ u"/LYNScanner/ADFSimplexCount", ui.m_lblScnrCfgScanHistorySimplexVal, nullptr },
			{ u"/LYNScanner/ADFDuplexCount", ui.m_lblScnrCfgScanHistoryDuplexVal, nullptr },
			{ u"/LYNScanner/ADFMultifeedCount", ui.m_lblScnrCfgMultifeedCtVal, nullptr },
			{ u"/LYNScanner/ADFJamCount", ui.m_lblScnrCfgJamCtVal, nullptr },
		};
		for (const auto &c : counters) {
			text = Text(info, c.path, found);
			if (!found)
				continue;
			const quint64 value = Count(text);
			c.label->setText(QString::number(value));
			if (c.keep)
				*c.keep = value;
		}

		// The limits come from the profile's Counters section on every refresh. The defaults are
		// 100000 for separation, 200000 for the roller and 10000 for cleaning.
		m_maxSeparation =
			GetProfileInt(QStringLiteral("MaxSeparationRollerCount"), 100000, QStringLiteral("Counters"));
		m_maxRoller = GetProfileInt(QStringLiteral("MaxRollerCount"), 200000, QStringLiteral("Counters"));
		m_maxClean = GetProfileInt(QStringLiteral("MaxCleanCount"), 10000, QStringLiteral("Counters"));
		text = Text(info, u"/LYNScanner/DefaultFirmwareVersion", found);
		if (found)
			m_defaultFirmwareVersion = text;
		result = true;
	}
	// These also run when the info could not be read, using the counts kept from an earlier
	// refresh.
	FillAccess();
	DecideReminder();
	return result;
}

void ZPScannerQTModule::FillAccess()
{
	Ui::ZPScannerQTModuleConfigPanel &ui = *m_cfg;
	const PanelAccess access = Access();
	const bool admin = access.IsAdministrator();
	// Enabled only for an administrator whose scanner reports a default firmware version different
	// from the current one. The else branch only clears the tooltip and leaves the enabled state
	// as it was.
	if (!m_defaultFirmwareVersion.isEmpty() && m_defaultFirmwareVersion != m_firmwareVersion && admin) {
		ui.m_btnUpdateFirmware->setEnabled(true);
		ui.m_btnUpdateFirmware->setToolTip(M71K_MODULE_TR(
			"If the scanner's firmware version is out of date, click this button to update the scanner"));
	} else {
		ui.m_btnUpdateFirmware->setToolTip(QString());
	}
	ui.m_btnScnrCfgCleanedCtReset->setToolTip(
		M71K_MODULE_TR("Reset the scan count back to 0 after the rollers have been cleaned"));

	// These six resets need an administrator. The clean-counter reset is not among them, so any
	// user may use it.
	QPushButton *const adminResets[] = {
		ui.m_btnScnrCfgRollerCtReset,		ui.m_btnScnrCfgPadCtReset,
		ui.m_btnScnrCfgScanHistorySimplexReset, ui.m_btnScnrCfgScanHistoryDuplexReset,
		ui.m_btnScnrCfgMultifeedCtReset,	ui.m_btnScnrCfgJamCtReset
	};
	if (admin) {
		// The first two, roller and pad, get the replaced-rollers tooltip; the rest get the
		// generic one.
		for (int i = 0; i < 6; ++i)
			adminResets[i]->setToolTip(
				i < 2 ? M71K_MODULE_TR(
						"Reset the scan count back to 0 after the rollers have been replaced")
				      : M71K_MODULE_TR("Reset the scan count to zero"));
		ui.m_chkScnrCfgWarning->setToolTip(
			M71K_MODULE_TR("Display a notification when it is time to clean or replace the rollers"));
	} else {
		for (QPushButton *b : adminResets) {
			b->setEnabled(false);
			b->setToolTip(M71K_MODULE_TR("You need administrative privileges to reset this counter"));
		}
		ui.m_chkFW->setEnabled(false);
		ui.m_chkScnrCfgWarning->setEnabled(false);
		const QString firmware =
			M71K_MODULE_TR("You need administrative privileges to update scanner firmware");
		ui.m_btnUpdateFirmware->setToolTip(firmware);
		ui.m_chkFW->setToolTip(firmware);
		ui.m_chkScnrCfgWarning->setToolTip(
			M71K_MODULE_TR("You need administrative privileges to change this setting."));
	}
}

void ZPScannerQTModule::DecideReminder()
{
	// Nothing happens unless the reminder is still armed and the warning box is checked.
	// onMaintenanceTimer1 disarms it after showing.
	if (!m_reminderArmed || !m_cfg->m_chkScnrCfgWarning->isChecked())
		return;
	// Any one counter at or above its limit makes the reminder due. For example, a roller count of
	// 200000 with the default limit of 200000 is due.
	const bool due = m_rollerCount >= static_cast<quint64>(m_maxRoller) ||
			 m_padCount >= static_cast<quint64>(m_maxSeparation) ||
			 m_cleanedCount >= static_cast<quint64>(m_maxClean);
	if (due)
		m_maintenanceTimer.start();
}

// --- power rows --------------------------------------------------------------------

void ZPScannerQTModule::EnablePowerRow(const PowerRow &row, bool enabled, const QString &spinTip, const QString &setTip,
				       const QString &resetTip)
{
	// All four widgets of a row are enabled or disabled together.
	for (QWidget *w : std::initializer_list<QWidget *> { row.label, row.spin, row.set, row.reset })
		w->setEnabled(enabled);
	row.spin->setToolTip(spinTip);
	row.set->setToolTip(setTip);
	row.reset->setToolTip(resetTip);
}

void ZPScannerQTModule::SetupPowerRows(MSXML6StoreSTL &info, MSXML6StoreSTL *supported)
{
	// The sleep row is disabled when the scanner does not report it, but the two off rows are
	// hidden instead.
	SetupSleepRow(info, supported);
	SetupOffRow(m_power[1], info, supported);
	SetupOffRow(m_power[2], info, supported);
}

void ZPScannerQTModule::SetupSleepRow(MSXML6StoreSTL &info, MSXML6StoreSTL *supported)
{
	const PowerRow &row = m_power[0];
	std::u16string text;
	// The row stays visible with tooltips that say why it cannot be used.
	if (!info.GetString(row.infoPath, text)) {
		EnablePowerRow(row, false, M71K_MODULE_TR("This value cannot be adjusted"),
			       M71K_MODULE_TR("This value cannot be set"),
			       M71K_MODULE_TR("This value cannot be reset"));
		return;
	}
	if (supported && supported->SetContext(row.rangePath)) {
		// Attributes that are absent give a range of 1 to 60 with step 1. A minimum of 0 shows
		// "Never" at 0.
		const int minimum = supported->GetAttributeInt(u"Minimum", 1);
		row.spin->setRange(minimum, supported->GetAttributeInt(u"Maximum", 60));
		row.spin->setSingleStep(supported->GetAttributeInt(u"Step", 1));
		if (minimum == 0)
			row.spin->setSpecialValueText(M71K_MODULE_TR("Never"));
	}
	// 15 is used when the info holds no readable number.
	row.spin->setValue(info.GetInt(row.infoPath, 15));
	EnablePowerRow(
		row, true,
		M71K_MODULE_TR(
			"Input the number of minutes you want the scanner to wait before it goes into sleep mode"),
		M71K_MODULE_TR("Save any changes in the sleep mode field"),
		M71K_MODULE_TR("Reset to the default sleep mode timeout"));
}

void ZPScannerQTModule::SetupOffRow(const PowerRow &row, MSXML6StoreSTL &info, MSXML6StoreSTL *supported)
{
	std::u16string text;
	const bool present = info.GetString(row.infoPath, text);
	for (QWidget *w : std::initializer_list<QWidget *> { row.label, row.spin, row.set, row.reset })
		w->setVisible(present);
	if (!present)
		return;
	// When power off is disabled, the row shows a plain 0, without "Never", and is disabled.
	if (PowerOffDisabled()) {
		row.spin->setSpecialValueText(QString());
		row.spin->setMinimum(0);
		row.spin->setValue(0);
		EnablePowerRow(row, false, M71K_MODULE_TR("This value cannot be adjusted"),
			       M71K_MODULE_TR("This value cannot be set"),
			       M71K_MODULE_TR("This value cannot be reset"));
		return;
	}
	// Read before the range is set, so the setValue below clamps it. For example, a reported 0
	// with minimum 14 becomes 14, which shows "Never", and SpinMinutes turns it back into 0.
	const int value = info.GetInt(row.infoPath, 0);
	if (supported && supported->SetContext(row.rangePath)) {
		const int minimum = supported->GetAttributeInt(u"Minimum", 0);
		// 0 is "never": it sits just below the smallest real time the
		// scanner takes (15 minutes), so the arrows step from Never to 15.
		if (minimum == 0) {
			row.spin->setMinimum(14);
			row.spin->setSpecialValueText(M71K_MODULE_TR("Never"));
		} else {
			// Real times start at 15 minutes at least. For example, a minimum of 5 becomes 15, and
			// 30 stays 30.
			row.spin->setMinimum(minimum <= 15 ? 15 : minimum);
			row.spin->setSpecialValueText(QString());
		}
		row.spin->setMaximum(supported->GetAttributeInt(u"Maximum", 4320));
		row.spin->setSingleStep(supported->GetAttributeInt(u"Step", 1));
		// A typed value out of range snaps to the nearest bound instead of being rejected.
		row.spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
	}
	row.spin->setValue(value);
	EnablePowerRow(
		row, true,
		M71K_MODULE_TR("Input the number of minutes you want the scanner to wait before it turns itself off"),
		M71K_MODULE_TR("Save any changes in the power off field"),
		M71K_MODULE_TR("Reset to the default power off timeout"));
}

HRESULT ZPScannerQTModule::SendTimeout(int index)
{
	// Returns 1 rather than S_OK when the current XML cannot be parsed, edited or serialized; the
	// caller hands that to ShowFailure.
	const PowerRow &row = m_power[index];
	std::optional<std::u16string> current;
	HRESULT hr = Scanner()->Control(kCcGetCurrent, std::nullopt, std::nullopt, current);
	if (hr != S_OK)
		return hr;
	MSXML6StoreSTL doc;
	const int minutes = SpinMinutes(row.spin);
	if (!ParseRoot(doc, current) || !doc.SetInt(row.setPath, minutes))
		return 1;
	// Sleep comes before power off: a scanner told to switch off before
	// it sleeps would never sleep, so the other time follows.
	if (index == 0) {
		// For example, sleep set to 60 with power off at 30 moves power off to 60. Power off at 0,
		// which means never, is left alone.
		const int off = doc.GetInt(u"//OffTimeout/Range/Value", 0);
		if (off > 0 && off < minutes)
			doc.SetInt(u"//OffTimeout/Range/Value", minutes);
	} else if (minutes != 0) {
		// For example, power off set to 20 with sleep at 30 lowers sleep to 20. Power off set to
		// never (0) leaves sleep unchanged.
		if (doc.SetContext(u"//SleepTimeout/Range/Value") && minutes < doc.GetContextInt(0))
			doc.SetInt(u"//SleepTimeout/Range/Value", minutes);
	}
	std::u16string xml;
	if (!doc.GetXML(xml))
		return 1;
	std::optional<std::u16string> ignored;
	return Scanner()->Control(kCcSetCurrent, xml, std::nullopt, ignored);
}

void ZPScannerQTModule::SetTimeout(int index)
{
	if (!Scanner()) {
		ShowError(NoConnectionText());
		return;
	}
	const PowerRow &row = m_power[index];
	// Disabled while the synchronous send runs so the user cannot send twice; re-enabled at the
	// end.
	row.set->setEnabled(false);
	const HRESULT hr = SendTimeout(index);
	if (hr != S_OK)
		ShowFailure(hr, NoConnectionText());
	// Also after a failure: the row shows the scanner's time again.
	GetScannerInfo();
	// Reported after every attempt, whether it succeeded or failed.
	moduleSettingsHaveChanged(this);
	row.set->setEnabled(true);
}

void ZPScannerQTModule::ResetTimeout(int index)
{
	if (!Scanner()) {
		ShowError(NoConnectionText());
		return;
	}
	const PowerRow &row = m_power[index];
	// The reset button is disabled for the whole exchange, including the nested SetTimeout.
	row.reset->setEnabled(false);
	std::optional<std::u16string> current;
	MSXML6StoreSTL doc;
	// Only a failed GET_CURRENT is reported. XML that cannot be parsed, or that has no node at the
	// reset path, ends the reset without a message.
	if (Scanner()->Control(kCcGetCurrent, std::nullopt, std::nullopt, current) != S_OK) {
		ShowError(NoConnectionText());
	} else if (ParseRoot(doc, current) && doc.SetContext(row.resetPath)) {
		// -1 marks an absent Default attribute, and then nothing is set. On success SetTimeout
		// sends the default and reports a change too, so the change is reported twice.
		const int def = doc.GetAttributeInt(u"Default", -1);
		if (def >= 0) {
			row.spin->setValue(def);
			SetTimeout(index);
		}
	}
	moduleSettingsHaveChanged(this);
	row.reset->setEnabled(true);
}

// --- counters ------------------------------------------------------------------------

void ZPScannerQTModule::ResetButton(const QString &counterName)
{
	if (!Scanner()) {
		ShowError(NoConnectionText());
		return;
	}
	uint32_t status = 0;
	// The lock is taken under this process's id. A failed lock stops here, so no reset is sent and
	// no unlock follows.
	const HRESULT locked = Scanner()->LockScanner(static_cast<int32_t>(::getpid()), kResetLockTimeoutMs, status);
	if (locked != S_OK) {
		ShowFailure(locked, NoConnectionText());
		return;
	}
	std::optional<std::u16string> out;
	// For example, "CleanCounter" is sent as "/LYNScanner/CleanCounter", with a UI4 value of 0.
	const HRESULT hr = Scanner()->Control(kCcResetScannerCounter,
					      (QStringLiteral("/LYNScanner/") + counterName).toStdU16String(), 0u, out);
	if (hr != S_OK) {
		// The service's refusal or the driver's reason, not a silent
		// refresh that looks like success.
		MSXML6StoreSTL result;
		std::u16string description;
		QString text = M71K_MODULE_TR("The counter could not be reset.");
		// The description is appended only when the answer parses and holds a non-empty
		// /Result/Description.
		if (ParseRoot(result, out) && result.GetString(u"/Result/Description", description) &&
		    !description.empty())
			text += QLatin1Char('\n') + QString::fromStdU16String(description);
		ShowFailure(hr, text);
	}
	// The unlock is tried even after a failed reset. If it fails, the refresh is skipped.
	if (Scanner()->UnlockScanner(status) != S_OK) {
		ShowError(NoConnectionText());
		return;
	}
	// Shows the new counts and runs the reminder decision again.
	GetScannerInfo();
}

void ZPScannerQTModule::ResetSlot(const char *counterName)
{
	// The change is reported whatever the reset's outcome.
	ResetButton(QString::fromLatin1(counterName));
	moduleSettingsHaveChanged(this);
}

// ConnectSlots connects these by name. Each counter name matches the info path GetScannerInfo
// reads for that label.
void ZPScannerQTModule::on_m_btnScnrCfgRollerCtReset_clicked()
{
	ResetSlot("PickupRollerCount");
}
void ZPScannerQTModule::on_m_btnScnrCfgPadCtReset_clicked()
{
	ResetSlot("ReverseRollerCount");
}
void ZPScannerQTModule::on_m_btnScnrCfgCleanedCtReset_clicked()
{
	ResetSlot("CleanCounter");
}
void ZPScannerQTModule::on_m_btnScnrCfgScanHistorySimplexReset_clicked()
{
	ResetSlot("ADFSimplexCount");
}
void ZPScannerQTModule::on_m_btnScnrCfgScanHistoryDuplexReset_clicked()
{
	ResetSlot("ADFDuplexCount");
}
void ZPScannerQTModule::on_m_btnScnrCfgMultifeedCtReset_clicked()
{
	ResetSlot("ADFMultifeedCount");
}
void ZPScannerQTModule::on_m_btnScnrCfgJamCtReset_clicked()
{
	ResetSlot("ADFJamCount");
}

// --- maintenance reminder ---------------------------------------------------------------

void ZPScannerQTModule::onMaintenanceTimer1()
{
	// The module form has no host widget, so only the process-wide flag can hold it back there.
	if ((m_hostWidget && !m_hostWidget->isVisible()) || g_reminderOnScreen)
		return;
	Ui::ZPScannerQTModuleConfigPanel &ui = *m_cfg;
	// Drops the last character of a header, for example a header ending in ':'.
	auto withoutColon = [](const QLabel *label) { return label->text().left(label->text().size() - 1); };
	const QString replaceText = M71K_MODULE_TR(
		"After you have replaced the rollers, click the reset button next to the \"%1\" counter to reset the "
		"roller scan count back to 0. This message will no longer be displayed after you click the reset "
		"button.");
	Prompt p;
	p.icon = QMessageBox::Information;
	// Pages shown by a host ask for a topmost prompt; the module form does not.
	p.topmost = m_pageMode != kModuleForm;
	// A due clean count leads to the cleaning text. Otherwise the roller or pad count triggered
	// the reminder. The second header is named when the roller count is under its limit, which
	// means the pad count is the one due.
	const bool replacement = m_cleanedCount < static_cast<quint64>(m_maxClean);
	if (replacement) {
		p.title = M71K_MODULE_TR("The rollers need to be replaced");
		p.text = replaceText.arg(withoutColon(m_rollerCount < static_cast<quint64>(m_maxRoller)
							      ? ui.m_lblScnrCfgRollerHistory_2
							      : ui.m_lblScnrCfgRollerCtHdr));
	} else {
		p.title = M71K_MODULE_TR("The rollers need to be cleaned");
		p.text = M71K_MODULE_TR("After you have cleaned the rollers, click the reset button next to the \"%1\" "
					"counter to reset the roller scan count back to 0. This message will no longer "
					"be displayed after you click the reset button.")
				 .arg(withoutColon(ui.m_lblScnrCfgCleanedCtHdr));
	}
	// Set around the prompts so other modules' timers skip while one is on screen.
	g_reminderOnScreen = true;
	Ask(p);
	// When both roller and pad are due, the first prompt named the roller header, so a second
	// prompt names the other one.
	if (replacement && m_rollerCount >= static_cast<quint64>(m_maxRoller) &&
	    m_padCount >= static_cast<quint64>(m_maxSeparation)) {
		p.text = replaceText.arg(withoutColon(ui.m_lblScnrCfgRollerHistory_2));
		Ask(p);
	}
	// Disarmed, so later refreshes of this module start no new reminder.
	m_reminderArmed = false;
	g_reminderOnScreen = false;
}

// --- document handling ---------------------------------------------------------------------

void ZPScannerQTModule::UpdateDocSettings()
{
	if (!m_doc)
		return;
	std::optional<std::u16string> xml;
	MSXML6StoreSTL doc;
	// If the supported XML cannot be read, the list keeps its current state.
	if (SendHALControl(kCcGetSupported, std::nullopt, &xml) != S_OK || !ParseRoot(doc, xml))
		return;
	QComboBox *list = m_doc->m_cbxScnrDocSpeed;
	// Keeps the setCurrentIndex below from reaching on_m_cbxScnrDocSpeed_currentIndexChanged,
	// which would write to the scanner.
	const QSignalBlocker block(list);
	std::u16string current;
	const bool found = doc.GetString(u"/.//PaperHandling/Enum/Value[@IsCurrent=\"true\"]", current);
	bool changeable = false;
	if (found) {
		int values = 0;
		// Counts the scan-speed values with the context saved and restored around the loop. The
		// list is changeable unless exactly one value exists. For example, 2 values enable it, 1
		// disables it, and 0 also leaves it enabled.
		XmlSavedContextPtr saved = doc.SaveContextPtr();
		if (doc.SetContext(u"/.//ScanSpeed/IsEnabled/Enum/Value"))
			do
				++values;
			while (doc.SeekNextMatch());
		doc.RestoreContext(saved.get());
		changeable = values != 1;
	}
	list->setEnabled(changeable);
	m_doc->m_lblScnrDocSpeed->setEnabled(changeable);
	if (changeable) {
		list->setToolTip(M71K_MODULE_TR("Select the document type.<br/>\"Delicate\" will reduce the document "
						"feeder speed to protect fragile documents."));
		m_doc->m_lblScnrDocSpeed->setToolTip(QString());
	} else {
		const QString tip = M71K_MODULE_TR("This option cannot be changed");
		list->setToolTip(tip);
		m_doc->m_lblScnrDocSpeed->setToolTip(tip);
	}
	// "Fragile" selects index 1; any other value, or none, selects index 0.
	list->setCurrentIndex(current == u"Fragile" ? 1 : 0);
}

void ZPScannerQTModule::on_m_cbxScnrDocSpeed_currentIndexChanged(int index)
{
	std::optional<std::u16string> xml;
	MSXML6StoreSTL doc;
	HRESULT hr = SendHALControl(kCcGetSupported, std::nullopt, &xml);
	std::u16string out;
	if (hr == S_OK) {
		// Marks Normal or Fragile as current in the supported XML and sends the whole document as
		// SET_CURRENT. Any step that fails turns into E_FAIL.
		const bool built = ParseRoot(doc, xml) &&
				   doc.SetContext(u"/.//PaperHandling/Enum/Value[.=\"Normal\"]") &&
				   doc.SetAttribute(u"IsCurrent", index == 0 ? u"true" : u"false") &&
				   doc.SetContext(u"/.//PaperHandling/Enum/Value[.=\"Fragile\"]") &&
				   doc.SetAttribute(u"IsCurrent", index == 1 ? u"true" : u"false") && doc.GetXML(out);
		hr = built ? SendHALControl(kCcSetCurrent, out, nullptr) : E_FAIL;
	}
	if (hr == S_OK) {
		moduleSettingsHaveChanged(this);
		return;
	}
	// Fragile paper fed at normal speed must not look chosen: say so and
	// show what the scanner really uses.
	ShowFailure(hr, M71K_MODULE_TR("The document handling could not be changed."));
	// The refresh blocks the list's signals, so this slot is not entered again.
	UpdateDocSettings();
}

void ZPScannerQTModule::slotOnLinkActivated(const QString &link)
{
	// Only this link name has a handler; any other only logs a warning.
	if (link == QLatin1String("panel_doc_scnr_help"))
		invokeGlobalHelpTopic(QStringLiteral("Scanner_Help_CSH.htm"), QStringLiteral("docset_scanner_panel"));
	else
		qWarning("There is no handler implemented for the link \"%s\".", link.toUtf8().constData());
}

// --- HW IP ---------------------------------------------------------------------------------

namespace {

// A pointer to a form member lets one table work with whichever form instance m_hwip holds.
struct HwipOption {
	QCheckBox *Ui::ZPScannerQTModuleConfigPanelHWIP::*box;
	const char *key;
};

// In the order they are written.
const HwipOption kHwipOptions[] = {
	{ &Ui::ZPScannerQTModuleConfigPanelHWIP::m_chkDriverHWIP_CropDeskew, "HWIP_CropDeskew" },
	{ &Ui::ZPScannerQTModuleConfigPanelHWIP::m_chkDriverHWIP_Moire, "HWIP_Moire" },
	{ &Ui::ZPScannerQTModuleConfigPanelHWIP::m_chkDriverHWIP_Rotate, "HWIP_Rotate" },
	{ &Ui::ZPScannerQTModuleConfigPanelHWIP::m_chkDriverHWIP_BPD, "HWIP_BPD" },
	{ &Ui::ZPScannerQTModuleConfigPanelHWIP::m_chkDriverHWIP_BDR, "HWIP_BDR" },
	{ &Ui::ZPScannerQTModuleConfigPanelHWIP::m_chkDriverHWIP_Filter, "HWIP_Filter" },
};

} // namespace

void ZPScannerQTModule::UpdateHWIPSettings()
{
	if (!m_hwip)
		return;
	Ui::ZPScannerQTModuleConfigPanelHWIP &ui = *m_hwip;
	const bool admin = Access().IsAdministrator();
	const QString tooltip = NotAdminTooltip(M71K_MODULE_TR(
		"This option can only be changed when the scanner properties windows are opened from the Windows "
		"Control Panel"));
	// Always hidden, but still loaded and written like the others.
	ui.m_chkDriverHWIP_BDR->hide();
	for (const HwipOption &o : kHwipOptions) {
		QCheckBox *box = ui.*o.box;
		const QSignalBlocker block(box);
		// An unset profile value defaults to 1, so the box starts checked.
		box->setChecked(GetProfileInt(QString::fromLatin1(o.key), 1) != 0);
		if (!admin) {
			box->setEnabled(false);
			box->setToolTip(tooltip);
		}
	}
}

// --- apply -----------------------------------------------------------------------------------

bool ZPScannerQTModule::ApplyChanges()
{
	// Without a recorded change nothing is written, and the result is success.
	if (!m_changed)
		return true;
	switch (m_pageMode) {
	case kDeviceSettings:
		return ApplyDeviceSettings();
	case kHardwareIP:
		return ApplyHWIP();
	default:
		// Every other page mode falls back to the base class.
		return CZPScannerQTModuleBase::ApplyChanges();
	}
}

bool ZPScannerQTModule::ApplyDeviceSettings()
{
	// The firmware question is the user's own, kept in their hive.
	RegistryKey key;
	// A key that cannot be created is passed over silently. Checked writes 0 and unchecked writes
	// 2, the values GetScannerInfo reads.
	if (RegistryKey::Create(Hive::CurrentUser, FirmwareUpdaterKey().toStdU16String(), key) == ERROR_SUCCESS)
		key.SetDword(u"NotAsking", m_cfg->m_chkFW->isChecked() ? 0 : 2);
	// A failed switch write returns whatever ReportWriteFailure returns.
	return WriteSwitch("MaintenanceWarning", m_cfg->m_chkScnrCfgWarning->isChecked()) || ReportWriteFailure();
}

bool ZPScannerQTModule::ApplyHWIP()
{
	bool ok = true;
	for (const HwipOption &o : kHwipOptions)
		ok = WriteSwitch(o.key, ((*m_hwip).*o.box)->isChecked()) && ok;
	return ok || ReportWriteFailure();
}
