// FormStyle.h — what the program's windows share: the classic look, the
// product's title and caption, the program's icon, the classic dialog font,
// the button-face background and the placement in the middle of the screen.
#pragma once

#include <QtCore/QString>
#include <QtGui/QFont>

class QWidget;

// Gives the whole application the classic look the windows were laid out
// for: group-box captions set into the frame line, flat buttons. Call once,
// after the QApplication exists.
void UseClassicLook();

// The application's title, "Karvex 2.0".
QString ApplicationTitle();

// The caption of both windows: the title followed by the makers' attribution.
QString WindowCaption();

// The font `family` at `pixel_height` pixels (the classic forms give font
// heights in pixels). Where the family is not installed, the nearest
// sans-serif face that covers Cyrillic is used instead.
QFont FormFont(const QString& family, int pixel_height);

// The font of the windows and of most controls: "MS Sans Serif", 11 pixels.
QFont DefaultFormFont();

// Paints `window`'s background in the palette's button colour.
void UseButtonFaceBackground(QWidget& window);

// The set-up every window of the program starts with: WindowCaption() as its
// caption, the program's icon, DefaultFormFont() and the button-face
// background.
void FormStyle(QWidget& window);

// Moves the top-level `window` so that it stands in the middle of the
// available area of its screen.
void CentreOnScreen(QWidget& window);
