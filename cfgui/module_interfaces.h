// The four interfaces through which the maker's module framework talks to
// a scanner module, as this module implements them. The host owns the
// framework; these headers fix the operations' order and what the module
// answers in each. A host finds them on the plug-in's instance with
// qobject_cast. User-interface thread only.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

class IKelModuleBase
{
public:
	virtual ~IKelModuleBase() = default;
	// The service-instance class identifier of the device to show.
	virtual void setGuid(const QString &identifier) = 0;
	// The scanner object the host opened (not owned by the module: it
	// keeps its own reference). Null forgets the scanner.
	virtual void setModule_Instance(QObject *instance) = 0;
	virtual bool isModuleEnabled() = 0;
	virtual QStringList getSupportedModels() = 0;
	virtual QString getModelName() = 0;
	// A new picture the caller owns.
	virtual QPixmap *getImage(int index) = 0;
	virtual bool isScannerModule() = 0;
	virtual void notifyChanged() = 0;
	virtual void moduleSettingsHaveChanged(QObject *sender) = 0;
	virtual void invokeGlobalHelpTopic(const QString &topic, const QString &helpSet) = 0;
	// Borrowed: the host keeps the widget alive while the module lives.
	virtual void setHostWidget(QWidget *host) = 0;
};

class IKelModuleScanner
{
public:
	virtual ~IKelModuleScanner() = default;
	virtual QString getScannerModelName() = 0;
	virtual QString getHeaderStyleSheet() = 0;
	virtual QString getBrandFontFile() = 0;
	virtual QString translateText(const QString &text) = 0;
	virtual void setDisplayText(const QString &text) = 0;
	virtual QWidget *getAdvancedUI(int id) = 0;
	virtual QWidget *getAdvancedUI2(int id) = 0;
};

class IKelModuleDocPanel
{
public:
	virtual ~IKelModuleDocPanel() = default;
	virtual QWidget *getDocPanelUI(int index) = 0;
	virtual QString getDocPanelTabName(int index) = 0;
};

class IKelModuleCfgPanel
{
public:
	virtual ~IKelModuleCfgPanel() = default;
	virtual QWidget *getCfgPanelUI(int index) = 0;
	virtual QString getCfgPanelTabName(int index) = 0;
};

#define IKelModuleBase_iid "com.orvendale.Kel.IKelModuleBase/1.0"
#define IKelModuleScanner_iid "com.orvendale.Kel.IKelModuleScanner/1.0"
#define IKelModuleDocPanel_iid "com.orvendale.Kel.IKelModuleDocPanel/1.0"
#define IKelModuleCfgPanel_iid "com.orvendale.Kel.IKelModuleCfgPanel/1.0"

Q_DECLARE_INTERFACE(IKelModuleBase, IKelModuleBase_iid)
Q_DECLARE_INTERFACE(IKelModuleScanner, IKelModuleScanner_iid)
Q_DECLARE_INTERFACE(IKelModuleDocPanel, IKelModuleDocPanel_iid)
Q_DECLARE_INTERFACE(IKelModuleCfgPanel, IKelModuleCfgPanel_iid)
