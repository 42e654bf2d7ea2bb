// DrawAssets.cpp — draws the program's pictures: the 48 × 48 window icon, the
// three 20 × 20 button glyphs and the 200 × 200 picture of the about window.
//
// Every picture is painted from shapes alone (no text, no fonts), so the
// output is the same on every machine. The files it writes are committed in
// assets/ and compiled into the program as the ui library's Qt resources; run
// this only to change them:
//
//   cmake --build build --target karvex-draw-assets
//   QT_QPA_PLATFORM=offscreen ./build/karvex-draw-assets assets
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>
#include <cstdio>
#include <functional>

namespace {

const QColor kPaper(250, 250, 246);
const QColor kInk(40, 48, 64);
const QColor kSkyTop(66, 132, 214);
const QColor kSkyBottom(170, 212, 246);
const QColor kSun(255, 204, 51);
const QColor kHillBack(70, 150, 90);
const QColor kHillFront(40, 112, 64);
const QColor kCut(214, 48, 40);

// A transparent square picture of `size` pixels, painted by `paint` on a
// 100 × 100 logical canvas.
QImage DrawScaled(int size, const std::function<void(QPainter&)>& paint) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 100.0, size / 100.0);
  paint(painter);
  return image;
}

// A sheet of paper with a folded top-right corner, in `rect`.
void PaintPage(QPainter& painter, const QRectF& rect, qreal pen_width) {
  const qreal fold = rect.width() * 0.28;
  QPainterPath page;
  page.moveTo(rect.topLeft());
  page.lineTo(rect.right() - fold, rect.top());
  page.lineTo(rect.right(), rect.top() + fold);
  page.lineTo(rect.bottomRight());
  page.lineTo(rect.bottomLeft());
  page.closeSubpath();
  painter.setPen(QPen(kInk, pen_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(kPaper);
  painter.drawPath(page);
  QPainterPath corner;
  corner.moveTo(rect.right() - fold, rect.top());
  corner.lineTo(rect.right() - fold, rect.top() + fold);
  corner.lineTo(rect.right(), rect.top() + fold);
  painter.setBrush(QColor(214, 214, 206));
  painter.drawPath(corner);
}

// A small landscape photograph (sky, sun, two hills) filling `rect`.
void PaintPhoto(QPainter& painter, const QRectF& rect, qreal pen_width) {
  painter.save();
  QLinearGradient sky(rect.topLeft(), rect.bottomLeft());
  sky.setColorAt(0, kSkyTop);
  sky.setColorAt(1, kSkyBottom);
  painter.setPen(Qt::NoPen);
  painter.setBrush(sky);
  painter.drawRect(rect);
  painter.setClipRect(rect);
  const qreal w = rect.width();
  const qreal h = rect.height();
  painter.setBrush(kSun);
  painter.drawEllipse(QPointF(rect.left() + w * 0.74, rect.top() + h * 0.28), w * 0.12, w * 0.12);
  QPainterPath back;
  back.moveTo(rect.left(), rect.bottom());
  back.lineTo(rect.left(), rect.top() + h * 0.70);
  back.quadTo(rect.left() + w * 0.30, rect.top() + h * 0.30, rect.left() + w * 0.62,
              rect.top() + h * 0.72);
  back.lineTo(rect.right(), rect.bottom());
  back.closeSubpath();
  painter.setBrush(kHillBack);
  painter.drawPath(back);
  QPainterPath front;
  front.moveTo(rect.left() + w * 0.25, rect.bottom());
  front.quadTo(rect.left() + w * 0.70, rect.top() + h * 0.45, rect.right(), rect.top() + h * 0.66);
  front.lineTo(rect.right(), rect.bottom());
  front.closeSubpath();
  painter.setBrush(kHillFront);
  painter.drawPath(front);
  painter.restore();
  painter.setPen(QPen(kInk, pen_width));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect);
}

// The window icon: a document from which a photograph is being lifted out.
void PaintIcon(QPainter& painter) {
  PaintPage(painter, QRectF(8, 4, 60, 78), 4);
  painter.setPen(QPen(kInk.lighter(250), 4, Qt::SolidLine, Qt::RoundCap));
  for (int line = 0; line < 4; ++line) {
    painter.drawLine(QPointF(17, 30 + line * 11), QPointF(48, 30 + line * 11));
  }
  painter.setPen(QPen(kCut, 3, Qt::DashLine));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRectF(30, 40, 58, 46));
  PaintPhoto(painter, QRectF(38, 48, 56, 44), 4);
}

// Analyse: a page under a magnifying glass.
void PaintAnalyseGlyph(QPainter& painter) {
  PaintPage(painter, QRectF(8, 4, 58, 80), 7);
  painter.setPen(QPen(kInk, 12, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(70, 70), QPointF(92, 92));
  QRadialGradient lens(QPointF(52, 50), 26);
  lens.setColorAt(0, QColor(220, 238, 255));
  lens.setColorAt(1, QColor(140, 190, 240));
  painter.setPen(QPen(kInk, 8));
  painter.setBrush(lens);
  painter.drawEllipse(QPointF(56, 56), 24, 24);
}

// About: a white "i" on a blue disc.
void PaintAboutGlyph(QPainter& painter) {
  QRadialGradient disc(QPointF(40, 35), 60);
  disc.setColorAt(0, QColor(96, 160, 236));
  disc.setColorAt(1, QColor(24, 84, 170));
  painter.setPen(QPen(QColor(16, 56, 120), 5));
  painter.setBrush(disc);
  painter.drawEllipse(QPointF(50, 50), 45, 45);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawEllipse(QPointF(50, 27), 8, 8);
  painter.drawRoundedRect(QRectF(42, 42, 16, 38), 4, 4);
}

// Exit: an open door with an arrow leaving through it.
void PaintExitGlyph(QPainter& painter) {
  painter.setPen(QPen(kInk, 6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.setBrush(QColor(200, 160, 110));
  painter.drawRect(QRectF(12, 8, 46, 84));
  QPainterPath leaf;
  leaf.moveTo(12, 8);
  leaf.lineTo(40, 18);
  leaf.lineTo(40, 100);
  leaf.lineTo(12, 92);
  leaf.closeSubpath();
  painter.setBrush(QColor(150, 100, 56));
  painter.drawPath(leaf);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kCut);
  QPainterPath arrow;
  arrow.moveTo(52, 42);
  arrow.lineTo(74, 42);
  arrow.lineTo(74, 28);
  arrow.lineTo(97, 50);
  arrow.lineTo(74, 72);
  arrow.lineTo(74, 58);
  arrow.lineTo(52, 58);
  arrow.closeSubpath();
  painter.drawPath(arrow);
}

// The about picture: a large page with a photograph cut out of it along a
// dashed line, on a soft background.
QImage DrawAboutPicture() {
  QImage image(200, 200, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient background(0, 0, 200, 200);
  background.setColorAt(0, QColor(236, 242, 250));
  background.setColorAt(1, QColor(196, 212, 232));
  painter.fillRect(image.rect(), background);
  PaintPage(painter, QRectF(22, 14, 120, 160), 3);
  painter.setPen(QPen(kInk.lighter(260), 4, Qt::SolidLine, Qt::RoundCap));
  for (int line = 0; line < 3; ++line) {
    painter.drawLine(QPointF(36, 44 + line * 14), QPointF(108, 44 + line * 14));
  }
  painter.setPen(QPen(kCut, 2, Qt::DashLine));
  painter.setBrush(QColor(255, 255, 255, 160));
  painter.drawRect(QRectF(36, 88, 84, 66));
  painter.translate(100, 120);
  painter.rotate(-8);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 60));
  painter.drawRect(QRectF(4, 6, 84, 66));
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(-4, -4, 92, 74));
  PaintPhoto(painter, QRectF(0, 0, 84, 66), 1.5);
  painter.end();
  return image;
}

bool Save(const QImage& image, const QString& folder, const char* name, int quality = -1) {
  const QString path = folder + "/" + QString::fromLatin1(name);
  if (image.save(path, nullptr, quality)) return true;
  std::fprintf(stderr, "karvex-draw-assets: cannot write '%s'\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: karvex-draw-assets OUTPUT_FOLDER\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const bool written = Save(DrawScaled(48, PaintIcon), folder, "karvex.png") &&
                       Save(DrawScaled(20, PaintAnalyseGlyph), folder, "glyph-analyse.png") &&
                       Save(DrawScaled(20, PaintAboutGlyph), folder, "glyph-about.png") &&
                       Save(DrawScaled(20, PaintExitGlyph), folder, "glyph-exit.png") &&
                       Save(DrawAboutPicture(), folder, "about.jpg", 90);
  return written ? 0 : 1;
}
