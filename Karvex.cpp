// Karvex.cpp — the program: starts the application in Russian, creates the
// main window and the (hidden) about window, and runs the event loop until
// the user quits.
#include <QtWidgets/QApplication>
#include <cstdio>
#include <cstdlib>

#include "FormStyle.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

namespace {

// On Linux a window needs an X11 or Wayland display unless a platform is
// named explicitly (QT_QPA_PLATFORM=offscreen, vnc, …). Without one, Qt
// would abort with several lines of plugin diagnostics.
bool HasDisplay() {
#if defined(__linux__)
  auto is_set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return is_set("QT_QPA_PLATFORM") || is_set("DISPLAY") || is_set("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!HasDisplay()) {
    std::fputs(
        "karvex: no display found (DISPLAY and WAYLAND_DISPLAY are unset); "
        "run it on a desktop or under xvfb-run.\n",
        stderr);
    return 1;
  }

  QApplication application(argc, argv);
  // The application's title. It is set as the name rather than the display
  // name: Qt would append a display name to every window caption.
  QApplication::setApplicationName(ApplicationTitle());
  // The interface is Russian whatever the locale; without Qt's catalogue
  // only Qt's own texts stay English.
  if (!LoadRussianTranslations(application)) {
    std::fputs("karvex: Qt's Russian translations (qtbase_ru.qm) are not installed.\n", stderr);
  }
  UseClassicLook();

  // The main window is created first; the about window stays hidden until
  // it is asked for.
  TForm1 Form1;
  TForm2 Form2;
  Form1.SetAboutWindow(&Form2);
  Form1.show();

  return application.exec();
}
