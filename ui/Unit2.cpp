/*
 * Builds a fixed-size about box in the constructor and turns mouse releases on its link label into
 * a call of a replaceable opener function. The constructor sets that opener first, then the
 * window, its nested controls and the event filter. After that the code only reacts: the filter
 * leads to RxLabel2Click(), and the button's signal leads to close().
 */
#include "Unit2.h"

#include <QtGui/QDesktopServices>
#include <QtGui/QMouseEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "Assets.h"
#include "FormStyle.h"

namespace {

constexpr int kClientWidth = 341;
constexpr int kClientHeight = 370;

// What the link shows: the makers' host. The label is too narrow for the
// whole address of the page it opens.
const QString kLinkText = QStringLiteral("karvex.example");

}  // namespace

QUrl TForm2::ProductPage() {
  return QUrl(QStringLiteral("http://karvex.example/programmy/karvex-russian"));
}

// CustomizeWindowHint drops the default title-bar buttons, so just the title and the close button
// remain. Each control has a Qt parent, which deletes it.
TForm2::TForm2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      open_link_([](const QUrl& address) { QDesktopServices::openUrl(address); }) {
  setObjectName(QStringLiteral("Form2"));
  FormStyle(*this);
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(kClientWidth, kClientHeight);

  PDJXPGroupBox1 = new QGroupBox(this);
  PDJXPGroupBox1->setObjectName(QStringLiteral("PDJXPGroupBox1"));
  PDJXPGroupBox1->setGeometry(4, 4, 335, 363);

  PDJXPGroupBox2 = new QGroupBox(PDJXPGroupBox1);
  PDJXPGroupBox2->setObjectName(QStringLiteral("PDJXPGroupBox2"));
  PDJXPGroupBox2->setGeometry(58, 22, 217, 219);

  // Positions are relative to the parent: the picture's corner lands at x 4 + 58 + 8 = 70, y 4 +
  // 22 + 10 = 36 in the window.
  Image1 = new QLabel(PDJXPGroupBox2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(8, 10, 201, 201);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setPixmap(QPixmap(kAboutPicturePath));

  RxLabel1 = new QLabel(QStringLiteral("Karvex 2.0"), PDJXPGroupBox1);
  RxLabel1->setObjectName(QStringLiteral("RxLabel1"));
  RxLabel1->setGeometry(116, 254, 107, 23);
  RxLabel1->setFont(FormFont(QStringLiteral("Verdana"), 19));
  RxLabel1->setAlignment(Qt::AlignCenter);

  RxLabel2 = new QLabel(kLinkText, PDJXPGroupBox1);
  RxLabel2->setObjectName(QStringLiteral("RxLabel2"));
  RxLabel2->setGeometry(112, 290, 118, 16);
  RxLabel2->setFont(FormFont(QStringLiteral("MS Sans Serif"), 13));
  RxLabel2->setAlignment(Qt::AlignCenter);
  RxLabel2->setCursor(Qt::PointingHandCursor);
  RxLabel2->setToolTip(ProductPage().toString());
  QPalette link_palette = RxLabel2->palette();
  link_palette.setColor(QPalette::WindowText, Qt::blue);
  RxLabel2->setPalette(link_palette);
  RxLabel2->installEventFilter(this);

  PDJXPButton1 = new QPushButton(QStringLiteral("&Close"), PDJXPGroupBox1);
  PDJXPButton1->setObjectName(QStringLiteral("PDJXPButton1"));
  PDJXPButton1->setGeometry(136, 316, 75, 25);
  // Push buttons in a QDialog are auto-default; without this, Enter would click Close.
  PDJXPButton1->setAutoDefault(false);
  connect(PDJXPButton1, &QPushButton::clicked, this, &TForm2::PDJXPButton1Click);

  CentreOnScreen(*this);
}

void TForm2::RxLabel2Click() { open_link_(ProductPage()); }

void TForm2::PDJXPButton1Click() { close(); }

// Qt sends the release to the label that took the press, even when the pointer has left it. Hence
// the rectangle test: on the 118-pixel-wide label, a release at x = 130 opens nothing and goes to
// QDialog.
bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == RxLabel2 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      RxLabel2->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
    RxLabel2Click();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
