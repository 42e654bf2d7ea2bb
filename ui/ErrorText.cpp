#include "ErrorText.h"

#include <QtCore/QFile>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "karvex/Extraction.h"

namespace {

// One engine operation and the Russian sentence for it; %1 is the path.
struct OperationText {
  std::string_view operation;
  const char16_t* text;
};

constexpr OperationText kOperationTexts[] = {
    {"open input file", u"Не удалось открыть файл «%1»"},
    {"size input file", u"Не удалось узнать размер файла «%1»"},
    {"read input file", u"Не удалось прочитать файл «%1»"},
    {"copy picture from", u"Не удалось скопировать картинку из файла «%1»"},
    {"open output folder", u"Не удалось открыть папку для картинок «%1»"},
    {"create picture file in", u"Не удалось создать файл картинки в папке «%1»"},
    {"write picture file in", u"Не удалось записать файл картинки в папку «%1»"},
    {"write picture file", u"Не удалось записать файл картинки «%1»"},
    {"name picture file", u"Не удалось дать имя файлу картинки «%1»"},
};

// The system errors a run meets in practice, in Russian.
struct ReasonText {
  int error;
  const char16_t* text;
};

constexpr ReasonText kReasonTexts[] = {
    {ENOENT, u"нет такого файла или папки"},
    {EACCES, u"доступ запрещён"},
    {EPERM, u"операция не разрешена"},
    {EROFS, u"файловая система доступна только для чтения"},
    {ENOSPC, u"на диске не осталось места"},
    {EDQUOT, u"превышена дисковая квота"},
    {EFBIG, u"файл слишком велик"},
    {EIO, u"ошибка ввода-вывода"},
    {EISDIR, u"это папка, а не файл"},
    {ENOTDIR, u"часть пути не является папкой"},
    {ENAMETOOLONG, u"слишком длинное имя файла"},
    {ELOOP, u"слишком много символических ссылок"},
    {EMFILE, u"открыто слишком много файлов"},
    {ENFILE, u"в системе открыто слишком много файлов"},
    {ENOMEM, u"недостаточно памяти"},
    {ENXIO, u"нет такого устройства или адреса"},
    {ENODEV, u"нет такого устройства"},
    {ETXTBSY, u"файл занят"},
    {EBUSY, u"устройство или ресурс занято"},
};

QString PathText(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

}  // namespace

QString RussianReason(const std::string& reason) {
  for (const ReasonText& known : kReasonTexts) {
    // The engine's reasons come from strerror in the process's locale; only
    // the C library's English texts are replaced.
    if (reason == std::strerror(known.error)) return QString::fromUtf16(known.text);
  }
  return QString::fromStdString(reason);
}

QString ErrorText(const karvex::ExtractionError& error) {
  const QString path = PathText(error.Path());
  const QString reason = RussianReason(error.Reason());
  for (const OperationText& known : kOperationTexts) {
    if (error.Operation() == known.operation) {
      return QString::fromUtf16(known.text).arg(path) + QStringLiteral(": ") + reason;
    }
  }
  return QStringLiteral("Ошибка при работе с «%1» (%2): %3")
      .arg(path, QString::fromStdString(error.Operation()), reason);
}

QString ErrorText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const karvex::ExtractionError& error) {
    return ErrorText(error);
  } catch (const std::bad_alloc&) {
    return QStringLiteral("Недостаточно памяти для анализа файла");
  } catch (const std::exception& error) {
    return QStringLiteral("Ошибка: ") + QString::fromUtf8(error.what());
  } catch (...) {
    return QStringLiteral("Неизвестная ошибка");
  }
}
