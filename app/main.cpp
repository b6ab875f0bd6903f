// The window's main routine: one application, one main form centred on the screen, the message
// loop.
#include <QApplication>
#include <QScreen>

#include "QtToolkit.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  InstallWindowPlatformHooks();
  TMainWindow form;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    form.move(screen->availableGeometry().center() - form.rect().center());
  form.show();
  return app.exec();
}
