// The window's main routine: one application, one main form, the message loop.
#include <QApplication>

#include "QtToolkit.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  InstallWindowPlatformHooks();
  TMainWindow form;
  form.show();
  return app.exec();
}
