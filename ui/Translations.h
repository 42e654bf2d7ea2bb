// Translations.h — Qt's own texts in Russian.
//
// The interface is Russian by design, whatever the user's locale: the file
// and folder dialogs, the message boxes' buttons and the edit fields' context
// menus take their texts from Qt's Russian catalogue (qtbase_ru.qm, installed
// with Qt's translations, e.g. Debian's qt6-translations-l10n).
#pragma once

class QCoreApplication;

// Installs Qt's Russian catalogue into `application`, found through
// QLibraryInfo's translations path, with the few texts it lacks, and makes
// Russian the default locale, so that dates and numbers in the dialogs read
// the Russian way too. Returns false, changing nothing, when the catalogue is
// not installed: Qt's texts then stay English.
bool LoadRussianTranslations(QCoreApplication& application);
