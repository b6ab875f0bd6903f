// The window's main routine: one application, one main form centred on the screen, the files
// given on the command line ("Open with") extracted at once, the message loop.
#include <QApplication>
#include <QIcon>
#include <QScreen>

#include "QtToolkit.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Ties the window to its desktop entry and icon (task bar, Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral("ruzudozi"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("ruzudozi")));
  InstallWindowPlatformHooks();
  TMainWindow form;
  form.SetCommandLine(app.arguments().mid(1));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    form.move(screen->availableGeometry().center() - form.rect().center());
  form.show();
  form.OpenCommandLineFiles();
  return app.exec();
}
