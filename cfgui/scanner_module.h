// ZPScannerQTModule: the scanner module with its Device settings page
// (scanner details, counters and their reset, maintenance reminder, power
// times), the document panel (document handling) and the HW IP page.
//
// Built with no arguments it is the module form (the plug-in's instance:
// a configuration panel and a document panel in two ZPPanel containers);
// with a page mode it is one property page. User-interface thread only.
#pragma once

#include <cstdint>
#include <memory>

#include <QTimer>

#include "cfgui/module_base.h"

class QLabel;
class QPushButton;
class QSpinBox;
class ZPPanel;

namespace Ui {
class ZPScannerQTModuleConfigPanel;
class ZPScannerQTModuleDocPanel;
class ZPScannerQTModuleConfigPanelHWIP;
} // namespace Ui

class ZPScannerQTModule : public CZPScannerQTModuleBase, public IKelModuleDocPanel, public IKelModuleCfgPanel
{
	Q_OBJECT
	Q_PLUGIN_METADATA(IID IKelModuleBase_iid)
	Q_INTERFACES(IKelModuleBase IKelModuleScanner IKelModuleDocPanel IKelModuleCfgPanel)

public:
	ZPScannerQTModule();
	ZPScannerQTModule(int32_t pageMode, QWidget *hostWidget, void *hostData, HostCallback callback);
	~ZPScannerQTModule() override;

	// IKelModuleDocPanel, IKelModuleCfgPanel
	QWidget *getDocPanelUI(int index) override;
	QString getDocPanelTabName(int index) override;
	QWidget *getCfgPanelUI(int index) override;
	QString getCfgPanelTabName(int index) override;

	// Refreshes the Device settings page from the scanner; false without a
	// scanner or when the information could not be read.
	bool GetScannerInfo();
	void UpdateConfigSettings();
	void ResetButton(const QString &counterName);
	void UpdateDocSettings();
	void UpdateHWIPSettings();
	bool ApplyChanges() override;

	// The reminder's delay timer (tests fire the reminder themselves).
	QTimer &MaintenanceTimer() { return m_maintenanceTimer; }

public slots:
	void on_m_btnScnrCfgRollerCtReset_clicked();
	void on_m_btnScnrCfgPadCtReset_clicked();
	void on_m_btnScnrCfgCleanedCtReset_clicked();
	void on_m_btnScnrCfgScanHistorySimplexReset_clicked();
	void on_m_btnScnrCfgScanHistoryDuplexReset_clicked();
	void on_m_btnScnrCfgMultifeedCtReset_clicked();
	void on_m_btnScnrCfgJamCtReset_clicked();
	void onMaintenanceTimer1();
	void on_m_chkFW_stateChanged(int) { MarkChanged(); }

	void on_m_btnScnrCfgTimeoutSet_clicked() { SetTimeout(0); }
	void on_m_btnScnrCfgTimeoutReset_clicked() { ResetTimeout(0); }
	void on_m_btnScnrCfgOffTimeoutSet_clicked() { SetTimeout(1); }
	void on_m_btnScnrCfgOffTimeoutReset_clicked() { ResetTimeout(1); }
	void on_m_btnScnrCfgERPTimeoutSet_clicked() { SetTimeout(2); }
	void on_m_btnScnrCfgERPTimeoutReset_clicked() { ResetTimeout(2); }

	void on_m_cbxScnrDocSpeed_currentIndexChanged(int index);
	void slotOnLinkActivated(const QString &link);

	void on_m_chkDriverHWIP_Rotate_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriverHWIP_BPD_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriverHWIP_Filter_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriverHWIP_BDR_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriverHWIP_Moire_stateChanged(int) { MarkChanged(); }
	void on_m_chkDriverHWIP_CropDeskew_stateChanged(int) { MarkChanged(); }

protected:
	void RefreshAfterNewScanner() override;
	void RefreshInfo() override;

private:
	struct PowerRow {
		QLabel *label;
		QSpinBox *spin;
		QPushButton *set;
		QPushButton *reset;
		const char16_t *infoPath;
		const char16_t *rangePath; // in the supported settings; also what a set changes
		const char16_t *setPath;
		const char16_t *resetPath;
	};

	void BuildConfigForm(QWidget *container);
	void BuildDocForm(QWidget *container);
	void BuildHWIPForm(QWidget *container);
	void HideUnofferedControls();
	void ConnectSlots();

	void SetupPowerRows(m71k::MSXML6StoreSTL &info, m71k::MSXML6StoreSTL *supported);
	void SetupSleepRow(m71k::MSXML6StoreSTL &info, m71k::MSXML6StoreSTL *supported);
	void SetupOffRow(const PowerRow &row, m71k::MSXML6StoreSTL &info, m71k::MSXML6StoreSTL *supported);
	void EnablePowerRow(const PowerRow &row, bool enabled, const QString &spinTip, const QString &setTip,
			    const QString &resetTip);
	void SetTimeout(int row);
	void ResetTimeout(int row);
	m71k::HRESULT SendTimeout(int row);

	void FillAccess();
	void DecideReminder();
	void ResetSlot(const char *counterName);
	QString FirmwareUpdaterKey() const;
	bool ApplyDeviceSettings();
	bool ApplyHWIP();

	std::unique_ptr<Ui::ZPScannerQTModuleConfigPanel> m_cfg;
	std::unique_ptr<Ui::ZPScannerQTModuleDocPanel> m_doc;
	std::unique_ptr<Ui::ZPScannerQTModuleConfigPanelHWIP> m_hwip;
	// Children of this module until a host takes them.
	ZPPanel *m_cfgPanel = nullptr;
	ZPPanel *m_docPanel = nullptr;
	PowerRow m_power[3] = {};

	QTimer m_maintenanceTimer;
	bool m_reminderArmed = true;
	quint64 m_rollerCount = 0, m_padCount = 0, m_cleanedCount = 0;
	int m_maxRoller = 200000, m_maxSeparation = 100000, m_maxClean = 10000;
	QString m_firmwareVersion;
	QString m_defaultFirmwareVersion;
};
