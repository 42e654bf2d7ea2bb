// Whether pictures can be written into a folder: answered without leaving
// anything behind.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "FolderProbe.h"

class FolderProbeTest : public QObject {
  Q_OBJECT

 private slots:
  void answers_data() {
    QTest::addColumn<QString>("folder");  // relative to a fresh temporary folder
    QTest::addColumn<bool>("writable");
    QTest::newRow("a writable folder") << "." << true;
    QTest::newRow("a missing folder") << "missing" << false;
    QTest::newRow("a file, not a folder") << "file.bin" << false;
    // Takes no new files, not even from root.
    QTest::newRow("/proc/self/fd") << "/proc/self/fd" << false;
  }

  void answers() {
    QFETCH(QString, folder);
    QFETCH(bool, writable);

    QTemporaryDir base;
    QFile file(base.filePath(QStringLiteral("file.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString path = QDir(base.path()).filePath(folder);

    QCOMPARE(CanWriteInto(std::filesystem::path(QFile::encodeName(path).toStdString())), writable);
    QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList(QStringLiteral("file.bin")));
  }
};

QTEST_GUILESS_MAIN(FolderProbeTest)
#include "FolderProbeTest.moc"
