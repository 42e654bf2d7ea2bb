// Assets.h — the pictures compiled into the program (assets/, as Qt resources
// of the ui library, registered before main runs).
#pragma once

#include <QtCore/QString>

// Resource paths of the pictures.
inline const QString kIconPath = QStringLiteral(":/assets/karvex.png");                 // 48 × 48
inline const QString kAnalyseGlyphPath = QStringLiteral(":/assets/glyph-analyse.png");  // 20 × 20
inline const QString kAboutGlyphPath = QStringLiteral(":/assets/glyph-about.png");      // 20 × 20
inline const QString kExitGlyphPath = QStringLiteral(":/assets/glyph-exit.png");        // 20 × 20
inline const QString kAboutPicturePath = QStringLiteral(":/assets/about.jpg");  // 200 × 200
