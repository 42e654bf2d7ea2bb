// The Russian messages the window shows for the engine's errors: every
// operation a run fails in, told by its code, whatever its words; the others
// and the system reasons put into Russian, and exceptions that are not the
// engine's.
#include <QtTest/QtTest>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ErrorText.h"
#include "karvex/Extraction.h"

// Checks that ErrorText and RussianReason turn errors into the exact Russian text expected. Qt
// Test pairs the slots by name: a slot ending in _data fills a table, and its namesake runs once
// per row, fetching the columns by the same names. The engineErrors pair covers whole messages
// built from an operation, a path and a reason, while the reasons pair covers the reason alone.
// The last slot has no table and passes ready exception pointers.
class ErrorTextTest : public QObject {
  Q_OBJECT

 private slots:
  void engineErrors_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("message");
    // The reason comes from strerror, not from a literal, so input follows the C library's own
    // wording. It is copied into a QString at once because a later strerror call may reuse its
    // buffer.
    const QString no_entry = QString::fromLocal8Bit(std::strerror(ENOENT));
    auto row = [&](karvex::ErrorOperation code, const char* path, const QString& reason,
                   const QString& message) {
      // The row is named after the operation, so a failure shows which one broke. A string_view
      // need not end in a null, hence the std::string, which lives until the whole row has been
      // filled.
      const std::string_view name = karvex::OperationName(code);
      QTest::newRow(std::string(name).c_str())
          << static_cast<int>(code) << QString() << QString::fromUtf8(path) << reason << message;
    };
    using karvex::ErrorOperation;
    // The Cyrillic file name also checks that a path survives the way from UTF-8 through
    // std::filesystem::path into the message.
    row(ErrorOperation::kOpenInput, "/data/отчёт.doc", no_entry,
        QStringLiteral("Не удалось открыть файл «/data/отчёт.doc»: нет такого файла или папки"));
    row(ErrorOperation::kSizeInput, "/data", QString::fromLocal8Bit(std::strerror(EISDIR)),
        QStringLiteral("Не удалось узнать размер файла «/data»: это папка, а не файл"));
    row(ErrorOperation::kReadInput, "/dev/sdb", QString::fromLocal8Bit(std::strerror(EIO)),
        QStringLiteral("Не удалось прочитать файл «/dev/sdb»: ошибка ввода-вывода"));
    // This reason is no system error, so it must come through untranslated after the Russian
    // sentence.
    row(ErrorOperation::kCopyPicture, "a.bin", QStringLiteral("invalid range 5..3"),
        QStringLiteral("Не удалось скопировать картинку из файла «a.bin»: invalid range 5..3"));
    row(ErrorOperation::kOpenOutputFolder, "/media/card",
        QString::fromLocal8Bit(std::strerror(EACCES)),
        QStringLiteral("Не удалось открыть папку для картинок «/media/card»: доступ запрещён"));
    row(ErrorOperation::kCreatePicture, "/media/cd", QString::fromLocal8Bit(std::strerror(EROFS)),
        QStringLiteral("Не удалось создать файл картинки в папке «/media/cd»: файловая "
                       "система доступна только для чтения"));
    row(ErrorOperation::kWritePicture, "out/image1.jpg",
        QString::fromLocal8Bit(std::strerror(EDQUOT)),
        QStringLiteral("Не удалось записать файл картинки «out/image1.jpg»: превышена дисковая "
                       "квота"));
    row(ErrorOperation::kNamePicture, "out/image1.jpg",
        QString::fromLocal8Bit(std::strerror(EPERM)),
        QStringLiteral("Не удалось дать имя файлу картинки «out/image1.jpg»: операция не "
                       "разрешена"));
    // The picture checks' reading, which the window never runs, has no
    // sentence of its own.
    row(ErrorOperation::kReadPicture, "a.bin", QString::fromLocal8Bit(std::strerror(EIO)),
        QStringLiteral("Ошибка при работе с «a.bin» (read picture): ошибка ввода-вывода"));
    // An operation the engine does not name (a front end's own, or one the
    // engine might add) still reads as Russian, whatever its words.
    QTest::newRow("rewind input file")
        << static_cast<int>(ErrorOperation::kOther) << QStringLiteral("rewind input file")
        << QStringLiteral("a.bin") << no_entry
        << QStringLiteral(
               "Ошибка при работе с «a.bin» (rewind input file): нет такого файла или "
               "папки");
  }

  void engineErrors() {
    QFETCH(int, code);
    QFETCH(QString, operation);
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QFETCH(QString, message);
    // The table carries the code as a plain int, so it is cast back to the enum here.
    const auto operation_code = static_cast<karvex::ErrorOperation>(code);
    const std::filesystem::path file(path.toStdString());
    // Reverses the fromLocal8Bit used when the table was filled, so the error receives the bytes
    // strerror gave.
    const std::string why = reason.toLocal8Bit().toStdString();
    // Only the kOther row has words in its operation column; the rest leave it empty and are built
    // from the code.
    const karvex::ExtractionError error =
        operation_code == karvex::ErrorOperation::kOther
            ? karvex::ExtractionError(operation.toStdString(), file, why)
            : karvex::ExtractionError(operation_code, file, why);
    QCOMPARE(ErrorText(error), message);
    // The same error wrapped in an exception_ptr must be recognised as the engine's and give
    // identical text.
    QCOMPARE(ErrorText(std::make_exception_ptr(error)), message);
  }

  // The engine's own phrases are put into Russian; anything else stays as
  // the engine gave it.
  void reasons_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("russian");
    QTest::newRow("system error") << QString::fromLocal8Bit(std::strerror(ENOENT))
                                  << QStringLiteral("нет такого файла или папки");
    QTest::newRow("not a file") << "is a named pipe, not a file"
                                << QStringLiteral("это именованный канал, а не файл");
    // Both numbers must be carried over in order: 100 is where the file ends, 4096 the size it
    // had.
    QTest::newRow("shrunk while scanned")
        << "the file ends at byte 100, before its size of 4096 bytes (it changed while being "
           "scanned)"
        << QStringLiteral(
               "файл кончается на байте 100, не дойдя до своего размера в 4096 байт "
               "(он изменился во время анализа)");
    QTest::newRow("shrunk under a picture")
        << "the file ends at byte 7, before the picture's end at byte 90 (it changed while being "
           "scanned)"
        << QStringLiteral(
               "файл кончается на байте 7, не дойдя до конца картинки на байте 90 "
               "(он изменился во время анализа)");
    QTest::newRow("unknown") << "invalid range 5..3"
                             << "invalid range 5..3";
  }

  void reasons() {
    QFETCH(QString, reason);
    QFETCH(QString, russian);
    QCOMPARE(RussianReason(reason.toLocal8Bit().toStdString()), russian);
  }

  void otherExceptions() {
    QCOMPARE(ErrorText(std::make_exception_ptr(std::bad_alloc())),
             QStringLiteral("Недостаточно памяти для анализа файла"));
    // For an ordinary std::exception the what() text follows a Russian prefix, so "boom" becomes
    // "Ошибка: boom".
    QCOMPARE(ErrorText(std::make_exception_ptr(std::runtime_error("boom"))),
             QStringLiteral("Ошибка: boom"));
    // A thrown int has no what() to quote, so only a fixed sentence is left.
    QCOMPARE(ErrorText(std::make_exception_ptr(42)), QStringLiteral("Неизвестная ошибка"));
  }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(ErrorTextTest)
#include "ErrorTextTest.moc"
