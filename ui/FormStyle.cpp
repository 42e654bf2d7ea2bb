#include "FormStyle.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPalette>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QWidget>

#include "Assets.h"

void UseClassicLook() {
  // Qt's "Windows" style is built into every Qt; should it be missing, the
  // platform's style stays.
  if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"))) {
    QApplication::setStyle(classic);
  }
}

QString ApplicationTitle() { return QStringLiteral("Karvex 2.0"); }

QString WindowCaption() { return ApplicationTitle() + QStringLiteral(" — Karvex developers"); }

QFont FormFont(const QString& family, int pixel_height) {
  QFont font;
  // DejaVu Sans is the fallback named explicitly because it is on every
  // machine that ran `make deps` and covers Cyrillic; the generic family
  // after it catches the rest.
  font.setFamilies({family, QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixel_height);
  return font;
}

QFont DefaultFormFont() { return FormFont(QStringLiteral("MS Sans Serif"), 11); }

void UseButtonFaceBackground(QWidget& window) {
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
}

void FormStyle(QWidget& window) {
  window.setWindowTitle(WindowCaption());
  window.setWindowIcon(QIcon(kIconPath));
  window.setFont(DefaultFormFont());
  UseButtonFaceBackground(window);
}

void CentreOnScreen(QWidget& window) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}
