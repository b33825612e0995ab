// m71k-properties: the scanner's configuration pages in a window of their
// own. See --help.
#include <QApplication>
#include <QDir>
#include <QPluginLoader>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "cfgui/inproc_scanner.h"
#include "cfgui/module_interfaces.h"
#include "cfgui/properties/device_choice.h"
#include "cfgui/properties/property_sheet.h"
#include "common/platform/trusted_file.h"

using namespace m71k;
using namespace m71k::properties;

namespace {

// Searched for by FindPlugin and loaded by both forms, through QPluginLoader or dlopen.
constexpr char kPluginName[] = "libM71kCfgUi.so";

void Usage(FILE *to)
{
	std::fprintf(to, "Usage: m71k-properties [--instance DDDD_N | --device PATH] [--module] [--page N]\n"
			 "                       [--screenshot DIR] [Qt options such as -style Fusion]\n"
			 "\n"
			 "Shows the scanner's configuration pages: Device settings (details, counters,\n"
			 "maintenance, power times), Driver settings and HW IP, as the tabs of a dialog with\n"
			 "OK, Cancel, Apply and Help.\n"
			 "\n"
			 "  --instance DDDD_N  the scanner of device key DDDD (service instance N)\n"
			 "  --device PATH      the scanner with that device path\n"
			 "                     (default: the first installed scanner)\n"
			 "  --module           show the module form instead: the configuration panel and\n"
			 "                     the document panel\n"
			 "  --page N           open with page N (0, 1, 2) in front\n"
			 "  --screenshot DIR   write every page as DIR/page-N.png after its first refresh\n"
			 "                     and exit\n"
			 "  --help             this text\n"
			 "\n"
			 "Exit status: 0 closed with OK or Cancel (or screenshots written), 1 the scanner,\n"
			 "the plug-in or a page could not be found or loaded, 2 bad arguments.\n");
}

// The plug-in: beside the program or in ../lib, and only a file no other
// user could have changed.
std::string FindPlugin()
{
	const QString self = QCoreApplication::applicationDirPath();
	// The program's own directory is tried first; the first existing file decides, so a rejected
	// file there stops the search without trying ../lib.
	for (const QString &dir : { self, self + QStringLiteral("/../lib") }) {
		const std::string path = QDir(dir).absoluteFilePath(QString::fromLatin1(kPluginName)).toStdString();
		if (access(path.c_str(), F_OK) == 0)
			return platform::IsTrustedFile(path) ? path : std::string();
	}
	return {};
}

// Casts the dlsym result to the caller's function-pointer type; false when the name is not
// exported.
template <typename Fn> bool Bind(void *library, const char *name, Fn &out)
{
	out = reinterpret_cast<Fn>(dlsym(library, name));
	return out != nullptr;
}

bool WriteScreenshots(QWidget &window, QTabWidget &tabs, const QString &dir)
{
	if (!QDir().mkpath(dir)) {
		std::fprintf(stderr, "m71k-properties: cannot create %s\n", dir.toLocal8Bit().constData());
		return false;
	}
	window.show();
	for (int i = 0; i < tabs.count(); ++i) {
		tabs.setCurrentIndex(i);
		// Lets the newly current tab lay out and paint before the window is grabbed; the first
		// failed save ends the run with false.
		QCoreApplication::processEvents();
		const QString file = QDir(dir).filePath(QStringLiteral("page-%1.png").arg(i));
		if (!window.grab().save(file)) {
			std::fprintf(stderr, "m71k-properties: cannot write %s\n", file.toLocal8Bit().constData());
			return false;
		}
		std::fprintf(stderr, "m71k-properties: wrote %s\n", file.toLocal8Bit().constData());
	}
	return true;
}

int RunModuleForm(const std::string &plugin, const DeviceChoice &device, int page, const QString &screenshots)
{
	QPluginLoader loader(QString::fromStdString(plugin));
	QObject *instance = loader.instance();
	// A module lacking any one of the three interfaces is refused; IKelModuleScanner is not
	// required here.
	auto *base = qobject_cast<IKelModuleBase *>(instance);
	auto *cfg = qobject_cast<IKelModuleCfgPanel *>(instance);
	auto *doc = qobject_cast<IKelModuleDocPanel *>(instance);
	if (!base || !cfg || !doc) {
		std::fprintf(stderr, "m71k-properties: %s is no scanner module: %s\n", plugin.c_str(),
			     loader.errorString().toLocal8Bit().constData());
		return 1;
	}
	QWidget window;
	window.setWindowTitle(base->getModelName());
	QTabWidget tabs(&window);
	base->setHostWidget(&window);
	base->setGuid(QString::fromStdU16String(device.serviceClassId));
	// In this form the host opens the scanner and hands it to the module.
	std::shared_ptr<cfgui::IScannerAccess> scanner =
		device.objectClassId.empty() ? nullptr : cfgui::InProcScannerFactory()(device.objectClassId);
	std::optional<std::u16string> out;
	if (scanner &&
	    scanner->Control(cfgui::kCcOpenScanner, u"<HAL_CLSID>\r\n\t" + device.serviceClassId + u"\r\n</HAL_CLSID>",
			     std::nullopt, out) != S_OK) {
		std::fprintf(stderr,
			     "m71k-properties: the scanner could not be opened; showing the panels without it\n");
		scanner.reset();
	}
	// The carrier must stay alive while the module holds it, so it lives on this stack frame until
	// after the module is told to forget it below.
	cfgui::ScannerObject carrier(scanner);
	base->setModule_Instance(scanner ? &carrier : nullptr);
	tabs.addTab(cfg->getCfgPanelUI(0), cfg->getCfgPanelTabName(0));
	tabs.addTab(doc->getDocPanelUI(0), doc->getDocPanelTabName(0));
	// The caller has already mapped page 2 to 1, since this form has only two tabs.
	tabs.setCurrentIndex(page);
	tabs.resize(tabs.sizeHint());
	window.resize(tabs.sizeHint());
	int status = 0;
	if (!screenshots.isEmpty()) {
		status = WriteScreenshots(window, tabs, screenshots) ? 0 : 1;
	} else {
		window.show();
		// A non-zero exec result becomes exit status 1.
		status = QApplication::exec() == 0 ? 0 : 1;
	}
	// The module gives the scanner back before the tabs take its panels away.
	base->setModule_Instance(nullptr);
	return status;
}

int RunPropertySheet(const std::string &plugin, const DeviceChoice &device, int page, const QString &screenshots)
{
	// Never unloaded: the pages' objects and the scanner live in it.
	void *library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
	PageExports exports;
	if (!library || !Bind(library, "GetHWPPCount", exports.count) || !Bind(library, "GetHWPPName", exports.name) ||
	    !Bind(library, "CreateHWPropPage", exports.create) ||
	    !Bind(library, "DestroyHWPropPage", exports.destroy) || !Bind(library, "ApplyChanges", exports.apply)) {
		std::fprintf(stderr, "m71k-properties: cannot load %s: %s\n", plugin.c_str(), dlerror());
		return 1;
	}
	PropertySheet sheet(exports, device.objectClassId, device.serviceClassId);
	// No tab means every page's create call failed.
	if (sheet.PageCount() == 0) {
		std::fprintf(stderr, "m71k-properties: the scanner could not be opened\n");
		return 1;
	}
	sheet.ShowPage(page);
	if (!screenshots.isEmpty())
		return WriteScreenshots(sheet, *sheet.Tabs(), screenshots) ? 0 : 1;
	sheet.show();
	return QApplication::exec() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	// Only the arguments left after QApplication removes the Qt ones are parsed below.
	QApplication app(argc, argv); // takes the Qt options out of argv
	std::string instance, device;
	QString screenshots;
	bool module = false;
	int page = 0;
	const QStringList args = QCoreApplication::arguments();
	for (int i = 1; i < args.size(); ++i) {
		const QString &a = args[i];
		// An option that needs a value but comes last fails its branch and is reported as an
		// unknown argument (status 2).
		const bool hasValue = i + 1 < args.size();
		if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
			Usage(stdout);
			return 0;
		} else if (a == QLatin1String("--module")) {
			module = true;
		} else if (a == QLatin1String("--instance") && hasValue) {
			instance = args[++i].toStdString();
		} else if (a == QLatin1String("--device") && hasValue) {
			device = args[++i].toStdString();
		} else if (a == QLatin1String("--screenshot") && hasValue) {
			screenshots = args[++i];
		} else if (a == QLatin1String("--page") && hasValue) {
			bool ok = false;
			page = args[++i].toInt(&ok);
			// --page 5 or --page x both exit with 2 before any device is looked up.
			if (!ok || page < 0 || page > 2) {
				std::fprintf(stderr, "m71k-properties: --page needs 0, 1 or 2\n");
				return 2;
			}
		} else {
			std::fprintf(stderr, "m71k-properties: unknown argument %s\n", a.toLocal8Bit().constData());
			Usage(stderr);
			return 2;
		}
	}
	if (!instance.empty() && !device.empty()) {
		std::fprintf(stderr, "m71k-properties: give --instance or --device, not both\n");
		return 2;
	}

	DeviceChoice choice;
	std::string error;
	if (!ChooseDevice(instance, device, choice, error)) {
		// An explicit --instance or --device that matches nothing is fatal; with neither, the
		// empty choice is kept and the pages run without a scanner.
		if (!instance.empty() || !device.empty()) {
			std::fprintf(stderr, "m71k-properties: %s\n", error.c_str());
			return 1;
		}
		// Nothing installed: the pages still show, without a scanner.
		std::fprintf(stderr, "m71k-properties: %s; showing the pages without a scanner\n", error.c_str());
	}
	const std::string plugin = FindPlugin();
	if (plugin.empty()) {
		std::fprintf(stderr, "m71k-properties: %s not found beside the program or in ../lib (or not trusted)\n",
			     kPluginName);
		return 1;
	}
	return module ? RunModuleForm(plugin, choice, page > 1 ? 1 : page, screenshots)
		      : RunPropertySheet(plugin, choice, page, screenshots);
}
