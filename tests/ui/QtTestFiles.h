// Files for the window tests, through Qt: the shortest picture the engine
// takes, writing and reading whole files, and listing a folder.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <filesystem>

// The shortest stream the engine takes (start marker, quantisation table
// marker, end marker); `fill` tells pictures apart.
inline QByteArray Picture(char fill) {
  return QByteArray::fromHex("ffd8ffdb0043") + QByteArray(65, fill) + QByteArray::fromHex("ffd9");
}

// Writes `content` as `name` in `folder`; returns its path, or an empty
// string when it could not be written whole.
inline QString WriteFile(const QDir& folder, const QString& name, const QByteArray& content) {
  QString path = folder.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) return QString();
  return path;
}

// The whole file, or "<missing>" when it cannot be read.
inline QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline std::filesystem::path ToPath(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Everything in `folder`, hidden entries too, by name.
inline QStringList FolderEntries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}
