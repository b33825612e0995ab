/*
 * Picks the panel's language from a locale name and the model's supported letters. It also
 * installs the matching translators and the resource fonts into the running application, once per
 * process.
 */
#include "cfgui/languages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QTranslator>

namespace m71k::cfgui {

namespace {

struct LanguageLetter {
	const char *language;
	const char *letters;
};

// Each language maps to the letters that stand for it in a supported list; Chinese has two, and
// either one supports it.
const LanguageLetter kLetters[] = {
	{ "pt", "B" }, { "ru", "R" }, { "en", "E" },  { "fr", "F" }, { "it", "I" },
	{ "de", "G" }, { "es", "S" }, { "zh", "WC" }, { "ko", "K" }, { "tr", "T" },
};

bool g_installed = false;
QString g_language;

} // namespace

QString ChooseLanguage(const QString &localeName, const QString &letters)
{
	QString language = localeName.left(2).toLower();
	if (letters != QLatin1String("BREFIGSKCWT")) {
		bool supported = false;
		for (const LanguageLetter &l : kLetters) {
			if (language != QLatin1String(l.language))
				continue;
			for (const char *c = l.letters; *c; ++c)
				supported = supported || letters.contains(QLatin1Char(*c));
		}
		if (!supported)
			language = QStringLiteral("en");
	}
	// Chinese is split by region: zh_TW, zh_MO and zh_HK give "tw", and any other zh locale, bare
	// "zh" included, gives "cn".
	if (language == QLatin1String("zh")) {
		const QString region = localeName.mid(3, 2).toUpper();
		language =
			region == QLatin1String("TW") || region == QLatin1String("MO") || region == QLatin1String("HK")
				? QStringLiteral("tw")
				: QStringLiteral("cn");
	}
	return language;
}

QString LoadTranslations()
{
	QCoreApplication *app = QCoreApplication::instance();
	// g_installed is set before any loading, so later calls return the first choice even when no
	// translator loaded.
	if (!app || g_installed)
		return g_language;
	g_installed = true;
	g_language = ChooseLanguage(QLocale().name());
	for (const char *file : { ":/translations/scannerqv_", ":/flatbed_translations/scannerqv_",
				  ":/translations/lyndriverconfigui_", ":/translations/qt_" }) {
		// Owned by the application: translators stay installed while it lives.
		auto *translator = new QTranslator(app);
		// A translator with no file for this language is deleted, and that text shows in the
		// source language.
		if (translator->load(QString::fromLatin1(file) + g_language))
			QCoreApplication::installTranslator(translator);
		else
			delete translator;
	}
	return g_language;
}

void AddResourceFonts()
{
	if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
		return;
	// Fonts are added once, and only when the application is a GUI one.
	static bool added = false;
	if (added)
		return;
	added = true;
	const QDir fonts(QStringLiteral(":/fonts"));
	for (const QString &name : fonts.entryList(QDir::Files))
		QFontDatabase::addApplicationFont(fonts.filePath(name));
}

} // namespace m71k::cfgui
