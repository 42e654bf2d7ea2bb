/*
 * Loads Qt's Russian catalogue and backs it with a small translator for file kinds. Qt asks the
 * translator installed last first, so the catalogue has precedence and the small one answers only
 * where it has no text.
 */
#include "Translations.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtCore/QTranslator>
#include <string_view>

namespace {

// Texts Qt 6 asks for under a context that its Russian catalogue does not
// have yet: the kinds the file dialog shows in its "Тип" column.
class FileKindTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;

  // A QTranslator with no file loaded reports itself empty, and installTranslator counts an empty
  // one as a failure.
  bool isEmpty() const override { return false; }

  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (context == nullptr || source == nullptr ||
        std::string_view(context) != "QAbstractFileIconProvider") {
      // A null string means "no translation here", so Qt goes on to the next translator or the
      // source text.
      return QString();
    }
    const std::string_view text(source);
    if (text == "Folder" || text == "File Folder") return QStringLiteral("Папка");
    if (text == "Drive") return QStringLiteral("Диск");
    if (text == "Shortcut") return QStringLiteral("Ярлык");
    if (text == "Unknown") return QStringLiteral("Неизвестно");
    return QString();
  }
};

}  // namespace

bool LoadRussianTranslations(QCoreApplication& application) {
  const QLocale russian(QLocale::Russian, QLocale::Russia);
  auto* translator = new QTranslator(&application);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Loading comes before any change to the application, so a failure leaves the locale and
  // translators untouched.
  if (!translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
    delete translator;
    return false;
  }
  QLocale::setDefault(russian);
  QCoreApplication::installTranslator(new FileKindTexts(&application));
  return QCoreApplication::installTranslator(translator);
}
