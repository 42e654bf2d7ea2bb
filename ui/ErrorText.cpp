/*
 * Builds the Russian messages for failures. An exception pointer is rethrown to sort it by type;
 * an extraction error goes on to the other overload, which joins a sentence chosen by the
 * operation code, the path and the translated reason. Reasons are tried against the system error
 * texts, then fixed phrases, then two patterns that carry byte numbers. A reason that fits none of
 * them is shown in its own words.
 */
#include "ErrorText.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "karvex/Extraction.h"

namespace {

// The Russian sentence for an operation of a run, %1 the path; null for an
// operation a run does not fail in (the picture checks, which the window does
// not run, and the front ends' own).
const char16_t* OperationText(karvex::ErrorOperation operation) {
  using karvex::ErrorOperation;
  // There is no default label, so a compiler that checks switches over enumerations can point out
  // a code added later. The return after the switch covers values outside the enumeration.
  switch (operation) {
    case ErrorOperation::kOpenInput:
      return u"Не удалось открыть файл «%1»";
    case ErrorOperation::kSizeInput:
      return u"Не удалось узнать размер файла «%1»";
    case ErrorOperation::kReadInput:
      return u"Не удалось прочитать файл «%1»";
    case ErrorOperation::kCopyPicture:
      return u"Не удалось скопировать картинку из файла «%1»";
    case ErrorOperation::kOpenOutputFolder:
      return u"Не удалось открыть папку для картинок «%1»";
    case ErrorOperation::kCreatePicture:
      return u"Не удалось создать файл картинки в папке «%1»";
    case ErrorOperation::kWritePicture:
      return u"Не удалось записать файл картинки «%1»";
    case ErrorOperation::kNamePicture:
      return u"Не удалось дать имя файлу картинки «%1»";
    // Null makes ErrorText fall back to its general sentence, which quotes the error's own
    // operation words.
    case ErrorOperation::kReadPicture:
    case ErrorOperation::kOther:
      return nullptr;
  }
  return nullptr;
}

// The system errors a run meets in practice, in Russian.
struct ReasonText {
  int error;
  const char16_t* text;
};

// The table holds error numbers, not English texts: RussianReason asks strerror for the wording at
// each lookup, so the match follows whatever the C library in use says.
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

// Reasons the engine words itself, in Russian.
struct PhraseText {
  std::string_view reason;
  const char16_t* text;
};

// Phrases are compared whole and must equal the engine's wording to the letter. "is not a folder"
// therefore does not catch the longer reason that begins the same way, and the order of the
// entries does not matter.
constexpr PhraseText kPhraseTexts[] = {
    {"is a folder, not a file", u"это папка, а не файл"},
    {"is a character device, not a file", u"это символьное устройство, а не файл"},
    {"is a named pipe, not a file", u"это именованный канал, а не файл"},
    {"is a socket, not a file", u"это сокет, а не файл"},
    {"is not a regular file", u"это не обычный файл"},
    {"is not a folder", u"это не папка"},
    {"is not a folder: it is a symbolic link to something that does not exist",
     u"это не папка, а символическая ссылка в никуда"},
};

// "the file ends at byte N, before … (it changed while being scanned)".
QString RussianEndedEarly(const QString& reason) {
  // Both patterns are static, so they are compiled once, on first use. They are anchored at both
  // ends: a reason with extra words around the sentence does not match and stays untranslated.
  static const QRegularExpression size_pattern(QStringLiteral(
      R"(^the file ends at byte (\d+), before its size of (\d+) bytes \(it changed while being scanned\)$)"));
  static const QRegularExpression picture_pattern(QStringLiteral(
      R"(^the file ends at byte (\d+), before the picture's end at byte (\d+) \(it changed while being scanned\)$)"));
  if (const auto match = size_pattern.match(reason); match.hasMatch()) {
    // For "the file ends at byte 4096, before its size of 8000 bytes …", %1 becomes 4096 and %2
    // becomes 8000. The numbers are passed on as captured text, so their size cannot overflow
    // anything.
    return QStringLiteral(
               "файл кончается на байте %1, не дойдя до своего размера в %2 байт "
               "(он изменился во время анализа)")
        .arg(match.captured(1), match.captured(2));
  }
  if (const auto match = picture_pattern.match(reason); match.hasMatch()) {
    return QStringLiteral(
               "файл кончается на байте %1, не дойдя до конца картинки на байте %2 "
               "(он изменился во время анализа)")
        .arg(match.captured(1), match.captured(2));
  }
  // An empty string tells RussianReason that neither pattern fits.
  return QString();
}

QString PathText(const std::filesystem::path& path) {
  // The path's bytes are decoded the way Qt decodes file names, so Cyrillic names read correctly
  // in the message.
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

}  // namespace

QString RussianReason(const std::string& reason) {
  // With English C library texts, "No such file or directory" equals strerror(ENOENT) and gives
  // that entry's Russian text.
  for (const ReasonText& known : kReasonTexts) {
    // The engine's reasons come from strerror in the process's locale; only
    // the C library's English texts are replaced.
    if (reason == std::strerror(known.error)) return QString::fromUtf16(known.text);
  }
  for (const PhraseText& known : kPhraseTexts) {
    if (reason == known.reason) return QString::fromUtf16(known.text);
  }
  const QString given = QString::fromStdString(reason);
  const QString ended_early = RussianEndedEarly(given);
  return ended_early.isEmpty() ? given : ended_early;
}

QString ErrorText(const karvex::ExtractionError& error) {
  const QString path = PathText(error.Path());
  const QString reason = RussianReason(error.Reason());
  if (const char16_t* text = OperationText(error.Code())) {
    // The reason is appended after the path is filled in, so a "%1" inside the reason stays as it
    // is.
    return QString::fromUtf16(text).arg(path) + QStringLiteral(": ") + reason;
  }
  // One arg call fills the three places in a single pass. With chained calls, a path containing
  // "%2" would have the operation written into it.
  return QStringLiteral("Ошибка при работе с «%1» (%2): %3")
      .arg(path, QString::fromStdString(error.Operation()), reason);
}

QString ErrorText(const std::exception_ptr& failure) {
  try {
    // `failure` must hold an exception, since rethrowing a null pointer is undefined.
    std::rethrow_exception(failure);
  } catch (const karvex::ExtractionError& error) {
    return ErrorText(error);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand before the general one.
    return QStringLiteral("Недостаточно памяти для анализа файла");
  } catch (const std::exception& error) {
    return QStringLiteral("Ошибка: ") + QString::fromUtf8(error.what());
  } catch (...) {
    return QStringLiteral("Неизвестная ошибка");
  }
}
