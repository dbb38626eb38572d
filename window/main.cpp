#include <QApplication>
#include <cstdio>
#include <cstring>
#include <optional>

#include "vandrelversion.h"
#include "window/flowsimmain.h"

namespace {

const char* const HelpText = R"(Usage: vandrel [OPTION]... [FILE.vdx]
Opens the Vandrel window, which sends synthetic NetFlow export traffic built from a list of flow
templates to a collector. With FILE, the window opens that simulation file.

Options:
  --help                      Print this help message and exit
  --version                   Display program version information and exit

Qt's own options are taken too, for example -platform offscreen or -style fusion.
)";

// Answers --help and --version, if given, and returns the exit status. This runs before
// QApplication exists, so neither needs a display.
std::optional<int> AnswerInformationOption(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(HelpText, stdout);
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vandrel %s\n", vandrel::Version);
    } else {
      continue;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (const std::optional<int> status = AnswerInformationOption(argc, argv)) return *status;
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromLatin1(vandrel::ApplicationTitle));
  // Ties the window to its desktop entry (vandrel.desktop), which names its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("vandrel"));
  vandrel::TForm1 Form1;
  Form1.show();
  // QApplication has taken Qt's own options out of the arguments.
  const QString file = vandrel::FileArgument(QApplication::arguments().mid(1));
  if (!file.isEmpty()) Form1.OpenFile(file);
  return QApplication::exec();
}
