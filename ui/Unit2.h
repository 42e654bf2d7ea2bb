// Unit2.h — TForm2, the about window.
//
// Shows the program's picture, its name and version, and the makers' web
// address as a link that opens the product's page in the default browser.
// One instance is created hidden at start-up and shown, never modally, by the
// main window's about commands; its Close button and its close box only hide
// it, and closing it never ends the program.
#pragma once

#include <QtCore/QUrl>
#include <QtWidgets/QDialog>
#include <functional>

class QGroupBox;
class QLabel;
class QPushButton;

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  // Opens a web address. The default hands it to the desktop
  // (QDesktopServices::openUrl); its outcome is not examined.
  using LinkOpener = std::function<void(const QUrl& address)>;

  // The product's page, opened by the link.
  static QUrl ProductPage();

  explicit TForm2(QWidget* parent = nullptr);

  void SetLinkOpener(LinkOpener open_link) { open_link_ = std::move(open_link); }

 public slots:
  // The link: opens ProductPage().
  void RxLabel2Click();
  // Close: hides the window.
  void PDJXPButton1Click();

 protected:
  // Turns a left click on RxLabel2 into RxLabel2Click().
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QGroupBox* PDJXPGroupBox1 = nullptr;
  QGroupBox* PDJXPGroupBox2 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* RxLabel1 = nullptr;
  QLabel* RxLabel2 = nullptr;
  QPushButton* PDJXPButton1 = nullptr;

  LinkOpener open_link_;
};
