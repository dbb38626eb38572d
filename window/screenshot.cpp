// Renders the main window as it first opens into a PNG file: vandrel-screenshot OUTPUT.png
// Run it with QT_QPA_PLATFORM=offscreen where no display is at hand.
#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

#include "window/flowsimmain.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: vandrel-screenshot OUTPUT.png\n");
    return 2;
  }
  QApplication::setApplicationDisplayName(QString::fromLatin1(vandrel::ApplicationTitle));
  // The window as it first opens: nothing remembered from the user's sessions.
  const QTemporaryDir settings;
  vandrel::TForm1::SetSettingsFile(settings.filePath(QStringLiteral("vandrel.conf")));
  vandrel::TForm1 Form1;
  Form1.show();
  QApplication::processEvents();
  const QString output = QString::fromLocal8Bit(argv[1]);
  if (!Form1.grab().save(output, "PNG")) {
    std::fprintf(stderr, "vandrel-screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
