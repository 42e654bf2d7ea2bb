// The Russian messages the window shows for the engine's errors: every
// operation the engine names, an operation it might add later, the system
// reasons put into Russian, and exceptions that are not the engine's.
#include <QtTest/QtTest>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ErrorText.h"
#include "karvex/Extraction.h"

class ErrorTextTest : public QObject {
  Q_OBJECT

 private slots:
  void engineErrors_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("message");
    const QString no_entry = QString::fromLocal8Bit(std::strerror(ENOENT));
    auto row = [&](const char* operation, const char* path, const QString& reason,
                   const QString& message) {
      QTest::newRow(operation) << QString::fromLatin1(operation) << QString::fromUtf8(path)
                               << reason << message;
    };
    row("open input file", "/data/отчёт.doc", no_entry,
        QStringLiteral("Не удалось открыть файл «/data/отчёт.doc»: нет такого файла или папки"));
    row("size input file", "/data", QString::fromLocal8Bit(std::strerror(EISDIR)),
        QStringLiteral("Не удалось узнать размер файла «/data»: это папка, а не файл"));
    row("read input file", "/dev/sdb", QString::fromLocal8Bit(std::strerror(EIO)),
        QStringLiteral("Не удалось прочитать файл «/dev/sdb»: ошибка ввода-вывода"));
    row("copy picture from", "a.bin", QStringLiteral("invalid range 5..3"),
        QStringLiteral("Не удалось скопировать картинку из файла «a.bin»: invalid range 5..3"));
    row("read picture", "a.bin", QString::fromLocal8Bit(std::strerror(EIO)),
        QStringLiteral("Не удалось прочитать картинку из файла «a.bin»: ошибка ввода-вывода"));
    row("open output folder", "/media/card", QString::fromLocal8Bit(std::strerror(EACCES)),
        QStringLiteral("Не удалось открыть папку для картинок «/media/card»: доступ запрещён"));
    row("create picture file in", "/media/cd", QString::fromLocal8Bit(std::strerror(EROFS)),
        QStringLiteral("Не удалось создать файл картинки в папке «/media/cd»: файловая "
                       "система доступна только для чтения"));
    row("write picture file in", "out", QString::fromLocal8Bit(std::strerror(ENOSPC)),
        QStringLiteral("Не удалось записать файл картинки в папку «out»: на диске не осталось "
                       "места"));
    row("write picture file", "out/image1.jpg", QString::fromLocal8Bit(std::strerror(EDQUOT)),
        QStringLiteral("Не удалось записать файл картинки «out/image1.jpg»: превышена дисковая "
                       "квота"));
    row("name picture file", "out/image1.jpg", QString::fromLocal8Bit(std::strerror(EPERM)),
        QStringLiteral("Не удалось дать имя файлу картинки «out/image1.jpg»: операция не "
                       "разрешена"));
    // An operation not known to the window still reads as Russian.
    row("rewind input file", "a.bin", no_entry,
        QStringLiteral("Ошибка при работе с «a.bin» (rewind input file): нет такого файла или "
                       "папки"));
  }

  void engineErrors() {
    QFETCH(QString, operation);
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QFETCH(QString, message);
    const karvex::ExtractionError error(operation.toStdString(),
                                        std::filesystem::path(path.toStdString()),
                                        reason.toLocal8Bit().toStdString());
    QCOMPARE(ErrorText(error), message);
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
    QCOMPARE(ErrorText(std::make_exception_ptr(std::runtime_error("boom"))),
             QStringLiteral("Ошибка: boom"));
    QCOMPARE(ErrorText(std::make_exception_ptr(42)), QStringLiteral("Неизвестная ошибка"));
  }
};

QTEST_GUILESS_MAIN(ErrorTextTest)
#include "ErrorTextTest.moc"
