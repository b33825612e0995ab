// CZPScannerQTModuleBase: everything of the scanner module that does not
// depend on the page: the host connection, the scanner, the device data
// from the class key, the options in HWProps.ini, who may change what,
// and the Driver settings page (which every model's module has).
//
// Ownership: the module shares the scanner with whoever opened it (the
// property pages' shared object or the host's ScannerObject); the host
// widget is borrowed and outlives the module. User-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "cfgui/access_policy.h"
#include "cfgui/module_interfaces.h"
#include "cfgui/scanner_access.h"
#include "cfgui/user_prompt.h"

namespace Ui {
class DriversConfig;
}

namespace m71k {
template <class String> class XmlStoreTmpl;
class MSXML6StoreSTL;
} // namespace m71k

// The property sheet's callback: (host data, 1) when the user changed
// something, so that the host enables its Apply button.
using HostCallback = void (*)(void *hostData, int32_t value);

class CZPScannerQTModuleBase : public QWidget, public IKelModuleBase, public IKelModuleScanner
{
	Q_OBJECT
	Q_INTERFACES(IKelModuleBase IKelModuleScanner)

public:
	enum PageMode : int32_t { kModuleForm = -1, kDeviceSettings = 0, kDriverSettings = 1, kHardwareIP = 2 };

	CZPScannerQTModuleBase(int32_t pageMode, QWidget *hostWidget, void *hostData, HostCallback callback);
	~CZPScannerQTModuleBase() override;

	// IKelModuleBase
	void setGuid(const QString &identifier) override;
	void setModule_Instance(QObject *instance) override;
	bool isModuleEnabled() override { return true; }
	QStringList getSupportedModels() override { return { m_modelName }; }
	QString getModelName() override { return m_modelName; }
	QPixmap *getImage(int index) override;
	bool isScannerModule() override { return true; }
	void notifyChanged() override;
	void setHostWidget(QWidget *host) override { m_hostWidget = host; }

	// IKelModuleScanner
	QString getScannerModelName() override { return m_modelName; }
	QString getHeaderStyleSheet() override { return m_headerStyleSheet; }
	QString getBrandFontFile() override { return m_brandFontFile; }
	QString translateText(const QString &text) override { return text; }
	void setDisplayText(const QString &) override {}
	QWidget *getAdvancedUI(int) override { return nullptr; }
	QWidget *getAdvancedUI2(int) override { return nullptr; }

	// The property-page form's scanner (shared by the pages of a sheet).
	void SetScanner(std::shared_ptr<m71k::cfgui::IScannerAccess> scanner);
	m71k::cfgui::IScannerAccess *Scanner() const { return m_scanner.get(); }

	int32_t PageMode() const { return m_pageMode; }
	bool IsChanged() const { return m_changed; }
	const QString &Title() const { return m_title; }
	const QString &FriendlyName() const { return m_friendlyName; }
	const QString &HalModel() const { return m_halModel; }

	// Writes the page's options when it is marked changed; false when a
	// write failed (the user was told; the page stays changed).
	virtual bool ApplyChanges();
	// Loads the Driver settings page from the scanner and the options.
	void LoadDriversPage();

	// The control-code call whose answer is XML; E_NOINTERFACE without a
	// scanner. xmlOut may be null: an answer is then dropped with a warning.
	m71k::HRESULT SendHALControl(int32_t code, const std::optional<std::u16string> &xmlIn,
				     std::optional<std::u16string> *xmlOut,
				     std::optional<uint32_t> ui4In = std::nullopt);

	// HWProps.ini ($M71K_CONFIG_DIR): read here, written by the service.
	static std::string OptionsPath();
	int GetProfileInt(const QString &key, int def, const QString &section = QStringLiteral("TWAIN")) const;
	QString GetProfileString(const QString &key, const QString &def) const;
	bool WriteOption(const QString &key, const QString &value);
	// An on/off option: "1" or "0".
	bool WriteSwitch(const char *key, bool on);

	// What the service lets this user do now.
	m71k::cfgui::PanelAccess Access() const;

	// A string value of the device's class key (empty when missing).
	QString DeviceValue(const QString &name) const;

signals:
	// Both are also the IKelModuleBase operations of the same name: a call
	// through the interface emits the signal.
	void moduleSettingsHaveChanged(QObject *sender) override;
	void invokeGlobalHelpTopic(const QString &topic, const QString &helpSet) override;

protected:
	// Refreshes after a new scanner (the derived pages).
	virtual void RefreshAfterNewScanner() {}
	virtual void RefreshInfo() {}

	// Marks the page changed and tells the host.
	void MarkChanged();
	// After a failed option write: says so and keeps the page changed for
	// the next Apply. Returns false, the apply's outcome.
	bool ReportWriteFailure();
	QMessageBox::StandardButton Ask(const m71k::cfgui::Prompt &prompt);
	void ShowError(const QString &text);
	// "Error Occurred" with the in-use text for 170, else the given text.
	void ShowFailure(m71k::HRESULT hr, const QString &otherwise);
	QString NoConnectionText() const;
	// The tooltip of a control only an administrator may change.
	QString NotAdminTooltip(const QString &controlPanelText) const;

	// Parses an answer into a fresh store at its root.
	static bool ParseRoot(m71k::MSXML6StoreSTL &store, const std::optional<std::u16string> &xml);

	const int32_t m_pageMode;
	QWidget *m_hostWidget; // borrowed from the host; outlives the module
	void *const m_hostData;
	const HostCallback m_callback;
	bool m_changed = false;

	QString m_deviceId;
	QString m_deviceKeyPath;
	QString m_friendlyName;
	QString m_halModel;
	QString m_imageProcessing;
	QString m_title;
	const QString m_modelName = QStringLiteral("M71k");
	const QString m_tabName = QStringLiteral("&M71k");
	const QString m_productName = QStringLiteral("Kovan\u00AE M71k Scanner");
	const QString m_headerStyleSheet = QStringLiteral(
		"background-image: none; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, "
		"stop:0 #E67600, stop:1 #E67600); background-repeat: no-repeat; background-position: top left;");
	const QString m_brandFontFile = QStringLiteral("KovanSans-Bold.ttf");

private slots:
	void on_m_chkDriversWIA1_stateChanged(int state);
	void on_m_chkDriversLock_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversDefaultWIAUI_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINAutoXfer_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINAutoClose_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINForceUILess_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINProfileOverrides_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINEndUserCompression_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINRememberCompression_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINTopmost_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINUnsupportedErr_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriversTWAINSuppressEnableDSFailure_stateChanged(int) { MarkChanged(); }
	void on_m_cbxDriversProfile_currentIndexChanged(int) { MarkChanged(); }

private:
	void InitVars();
	void BuildDriversPage();
	bool ApplyDriversPage();
	void FillPresets(const QString &current);

	std::shared_ptr<m71k::cfgui::IScannerAccess> m_scanner;
	std::unique_ptr<Ui::DriversConfig> m_drivers;
	QWidget *m_driversWidget = nullptr; // child of this module
	bool m_loadedWia1 = false;
};
