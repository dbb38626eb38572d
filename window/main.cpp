#include <QApplication>

#include "window/flowsimmain.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromLatin1(vandrel::ApplicationTitle));
  // Ties the window to its desktop entry (vandrel.desktop), which names its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("vandrel"));
  vandrel::TForm1 Form1;
  Form1.show();
  return QApplication::exec();
}
