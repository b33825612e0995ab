// The panel's languages: which one to show and installing its
// translations, once per process. English is the source language, so a
// language without translations shows English.
#pragma once

#include <QString>

namespace m71k::cfgui {

// The letters of the languages this model ships (Russian, English,
// French, German, Spanish); "BREFIGSKCWT" would mean every language.
inline constexpr char kSupportedLanguages[] = "REFGS";

// The two-letter language (or "tw"/"cn") for a locale name such as
// "ru_RU" or "zh_TW", given the list of supported letters.
QString ChooseLanguage(const QString &localeName, const QString &letters = QString::fromLatin1(kSupportedLanguages));

// Installs the translations of the default locale's language into the
// running application, the first time only; nothing without an
// application object. The language that was chosen ("" before).
QString LoadTranslations();

// Adds the fonts among the plug-in's resources to the application's.
void AddResourceFonts();

} // namespace m71k::cfgui
