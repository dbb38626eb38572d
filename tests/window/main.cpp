// Runs the window's test classes: window_tests [CLASS] [Qt Test arguments]. With a class name
// first (TForm1Test, TRunControlTest, TFileCommandsTest, TQtDialogsTest, TRatePlotTest,
// TConventionsTest, TLayoutTest, TExporterDialogTest) only that class runs, with the arguments after it; otherwise every class runs with all of them.
#include <QApplication>
#include <QTemporaryDir>
#include <cstring>
#include <vector>

#include "window/flowsimmain.h"

namespace vandrel {
int RunFlowEditorTests(int argc, char** argv);
int RunRunControlTests(int argc, char** argv);
int RunFileCommandsTests(int argc, char** argv);
int RunQtDialogsTests(int argc, char** argv);
int RunRatePlotTests(int argc, char** argv);
int RunConventionsTests(int argc, char** argv);
int RunLayoutTests(int argc, char** argv);
int RunExporterDialogTests(int argc, char** argv);
}  // namespace vandrel

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setAttribute(Qt::AA_Use96Dpi, true);
  // What the windows remember (recent files, geometry) goes to a file of the run's own, never to
  // the user's settings.
  QTemporaryDir settings;
  if (!settings.isValid()) return 1;
  vandrel::TForm1::SetSettingsFile(settings.filePath(QStringLiteral("vandrel.conf")));

  const struct {
    const char* Name;
    int (*Run)(int, char**);
  } classes[] = {
      {"TForm1Test", vandrel::RunFlowEditorTests},
      {"TRunControlTest", vandrel::RunRunControlTests},
      {"TFileCommandsTest", vandrel::RunFileCommandsTests},
      {"TQtDialogsTest", vandrel::RunQtDialogsTests},
      {"TRatePlotTest", vandrel::RunRatePlotTests},
      {"TConventionsTest", vandrel::RunConventionsTests},
      {"TLayoutTest", vandrel::RunLayoutTests},
      {"TExporterDialogTest", vandrel::RunExporterDialogTests},
  };
  std::vector<char*> args(argv, argv + argc);
  const char* only = nullptr;
  if (args.size() > 1) {
    for (const auto& testClass : classes) {
      if (std::strcmp(args[1], testClass.Name) == 0) only = testClass.Name;
    }
    if (only) args.erase(args.begin() + 1);
  }

  int failed = 0;
  for (const auto& testClass : classes) {
    if (only && std::strcmp(only, testClass.Name) != 0) continue;
    if (testClass.Run(static_cast<int>(args.size()), args.data()) != 0) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
