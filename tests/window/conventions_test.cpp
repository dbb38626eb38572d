// What the window shares with every desktop program: its title, its keys, the file named on the
// command line and files dropped on it.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <memory>

#include "support/loopbackreceiver.h"
#include "windowfixture.h"

namespace vandrel {

namespace {

using TAnswer = TDialogs::TAnswer;

const QByteArray OtherFile =
    "[system]\r\ncollector=other.example\r\ncollectorport=2055\r\nspeed=10\r\nspeedmode=1\r\n\r\n"
    "[flows]\r\nB,0,UDP,10.0.0.3,2000,10.0.0.4,53,-300,-10,0,64-128\r\n\r\n";

bool WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class TConventionsTest : public TWindowFixture {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void titleNamesTheFileAndMarksChanges();
  void shortcuts_data();
  void shortcuts();
  void keysStartAndStopAndSave();
  void fileArgument_data();
  void fileArgument();
  void fileOfTheCommandLineOpens();
  void droppedFileOpens_data();
  void droppedFileOpens();
  void recentFilesKeepTheLatestEight();
  void theWindowOpensWhereItClosed();
  void aRememberedSizeLargerThanTheScreenIsMadeToFit();
  void undoPutsTheDeletedFlowBack();

 private:
  QString Path(const QString& name) const { return FDir->filePath(name); }
  QString Title() { return FForm->windowHandle()->title(); }
  // Drags Data onto Target and drops it there; whether the target took the drag.
  bool Drop(QWidget* target, const QMimeData& data);

  std::unique_ptr<QTemporaryDir> FDir;
};

void TConventionsTest::init() {
  FDir = std::make_unique<QTemporaryDir>();
  QVERIFY(FDir->isValid());
  CreateForm();
}

void TConventionsTest::cleanup() {
  DestroyForm();
  FDir.reset();
}

void TConventionsTest::titleNamesTheFileAndMarksChanges() {
  QCOMPARE(Title(), QStringLiteral("Vandrel"));
  TypeInto("Edit1", "changed.example");
  QCOMPARE(Title(), QStringLiteral("*Vandrel"));

  FDialogs->NextSaveFile = Path("lab.vdx");
  Trigger("SaveAs1");
  QCOMPARE(Title(), QStringLiteral("lab.vdx \u2013 Vandrel"));
  Click("Button3");  // Add
  QCOMPARE(Title(), QStringLiteral("*lab.vdx \u2013 Vandrel"));
  Trigger("Save1");
  QCOMPARE(Title(), QStringLiteral("lab.vdx \u2013 Vandrel"));

  QVERIFY(WriteBytes(Path("other.vdx"), OtherFile));
  FDialogs->NextOpenFile = Path("other.vdx");
  Trigger("Load1");
  QCOMPARE(Title(), QStringLiteral("other.vdx \u2013 Vandrel"));
  Trigger("New1");  // an untitled setup
  QCOMPARE(Title(), QStringLiteral("Vandrel"));
}

void TConventionsTest::shortcuts_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<QKeySequence>("keys");

  QTest::newRow("New") << "New1" << QKeySequence(Qt::CTRL | Qt::Key_N);
  QTest::newRow("Open") << "Load1" << QKeySequence(Qt::CTRL | Qt::Key_O);
  QTest::newRow("Save") << "Save1" << QKeySequence(Qt::CTRL | Qt::Key_S);
  QTest::newRow("Save As") << "SaveAs1" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
  QTest::newRow("Exit") << "Exit1" << QKeySequence(Qt::CTRL | Qt::Key_Q);
  QTest::newRow("Start/Stop") << "StartStop1" << QKeySequence(Qt::Key_F5);
}

void TConventionsTest::shortcuts() {
  QFETCH(QString, action);
  QFETCH(QKeySequence, keys);
  QVERIFY(Control<QAction>(action.toLatin1().constData())->shortcuts().contains(keys));
}

void TConventionsTest::keysStartAndStopAndSave() {
  testing::TLoopbackReceiver receiver;
  Control<QLineEdit>("Edit1")->setText(QStringLiteral("127.0.0.1"));
  Control<TSpinEdit>("sport")->setValue(receiver.Port());
  Control<TSpinEdit>("speed")->setValue(10);
  Click("Edit8");  // F5 works wherever the focus is

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F5);
  QVERIFY(FForm->Running());
  QVERIFY(receiver.Receive(5000));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F5);
  QVERIFY(!FForm->Running());
  QCOMPARE(QApplication::focusWidget(), Control<QLineEdit>("Edit8"));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
  QCOMPARE(FDialogs->FileDialogs.size(), 1);
  QCOMPARE(FDialogs->FileDialogs[0].Kind, QStringLiteral("save"));
}

void TConventionsTest::fileArgument_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("file");

  QTest::newRow("none") << QStringList{} << "";
  QTest::newRow("a file") << QStringList{"lab.vdx"} << "lab.vdx";
  QTest::newRow("after an option") << QStringList{"--verbose", "/tmp/lab.vdx"} << "/tmp/lab.vdx";
  QTest::newRow("the first of two") << QStringList{"a.vdx", "b.vdx"} << "a.vdx";
  QTest::newRow("options only") << QStringList{"-x", "--y"} << "";
  QTest::newRow("after --") << QStringList{"--", "-dash.vdx"} << "-dash.vdx";
}

void TConventionsTest::fileArgument() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, file);
  QCOMPARE(FileArgument(arguments), file);
}

// The file named on the command line opens as Open opens it.
void TConventionsTest::fileOfTheCommandLineOpens() {
  QVERIFY(WriteBytes(Path("other.vdx"), OtherFile));
  FForm->OpenFile(Path("other.vdx"));
  QCOMPARE(FForm->FileName(), Path("other.vdx"));
  QCOMPARE(Shown("Edit1"), QStringLiteral("other.example"));
  QCOMPARE(Name(0), QStringLiteral("B"));
  QVERIFY(!FForm->Modified());
  QCOMPARE(Title(), QStringLiteral("other.vdx \u2013 Vandrel"));
  QVERIFY(FDialogs->Questions.isEmpty());

  // A file that cannot be read is reported and changes nothing.
  FForm->OpenFile(Path(QString(300, QLatin1Char('n')) + QStringLiteral(".vdx")));  // too long
  QTRY_COMPARE(FDialogs->Errors.size(), 1);
  QCOMPARE(FForm->FileName(), Path("other.vdx"));
}

bool TConventionsTest::Drop(QWidget* target, const QMimeData& data) {
  const QPoint at(4, target->height() / 2);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

void TConventionsTest::droppedFileOpens_data() {
  QTest::addColumn<QString>("target");  // "window", or the control of that name
  QTest::addColumn<QString>("file");    // dragged, its path also as the drag's text
  QTest::addColumn<bool>("modified");   // unsaved changes before
  QTest::addColumn<int>("answer");      // to the question about them
  QTest::addColumn<bool>("taken");
  QTest::addColumn<bool>("opens");

  const int no = static_cast<int>(TAnswer::No);
  const int cancel = static_cast<int>(TAnswer::Cancel);
  const QString vdx = QStringLiteral("other.vdx");
  const QString txt = QStringLiteral("notes.txt");
  QTest::newRow("on the window") << "window" << vdx << false << no << true << true;
  QTest::newRow("on an edit field") << "Edit2" << vdx << false << no << true << true;
  QTest::newRow("on a spin edit") << "speed" << vdx << false << no << true << true;
  QTest::newRow("changes: No") << "window" << vdx << true << no << true << true;
  QTest::newRow("changes: Cancel") << "Edit2" << vdx << true << cancel << true << false;
  QTest::newRow("not a simulation file") << "window" << txt << false << no << false << false;
  QTest::newRow("not one on an edit field") << "Edit2" << txt << false << no << false << false;
}

void TConventionsTest::droppedFileOpens() {
  QFETCH(QString, target);
  QFETCH(QString, file);
  QFETCH(bool, modified);
  QFETCH(int, answer);
  QFETCH(bool, taken);
  QFETCH(bool, opens);

  QVERIFY(WriteBytes(Path(file), OtherFile));
  if (modified) TypeInto("Edit3", "10.9.9.9");
  FDialogs->Answers = {static_cast<TAnswer>(answer)};
  const bool field = target != QLatin1String("window");
  QWidget* widget = FForm.get();
  if (field) {
    widget = Control<QWidget>(target.toLatin1().constData());
    if (QLineEdit* inner = widget->findChild<QLineEdit*>()) widget = inner;
  }
  const QString before = widget->property("text").toString();

  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(Path(file))});
  data.setText(Path(file));
  QCOMPARE(Drop(widget, data), taken);

  QCOMPARE(FDialogs->Questions.size(), taken && modified ? 1 : 0);
  QCOMPARE(FForm->FileName(), opens ? Path(file) : QString());
  QCOMPARE(Shown("Edit1"), opens ? QStringLiteral("other.example") : QStringLiteral("127.0.0.1"));
  if (field && !opens) QCOMPARE(widget->property("text").toString(), before);
  if (field && opens) QVERIFY(!widget->property("text").toString().contains(file));
  QCoreApplication::processEvents();
  QVERIFY(FDialogs->Errors.isEmpty());
}

// Every file opened or saved goes first in File > Open Recent, which keeps the latest eight, for
// the next window too; one that has gone since says so when picked and leaves the menu.
void TConventionsTest::recentFilesKeepTheLatestEight() {
  auto* menu = Control<QMenu>("OpenRecent1");
  QVERIFY(!menu->isEnabled());
  QStringList saved;
  for (int i = 1; i <= 10; ++i) {
    saved.prepend(Path(QStringLiteral("lab%1.vdx").arg(i)));
    FDialogs->NextSaveFile = saved.first();
    Trigger("SaveAs1");
    QCOMPARE(FForm->FileName(), saved.first());
  }
  saved.resize(TForm1::MaxRecentFiles);
  QCOMPARE(FForm->RecentFiles(), saved);
  QVERIFY(menu->isEnabled());
  QCOMPARE(menu->actions().size(), 8);
  QCOMPARE(Control<QAction>("RecentFile1")->text(), QStringLiteral("&1 ") + saved[0]);

  // Picking one opens it and puts it first; opening another puts that first.
  Trigger("RecentFile3");
  QCOMPARE(FForm->FileName(), saved[2]);
  QCOMPARE(FForm->RecentFiles().first(), saved[2]);
  QVERIFY(WriteBytes(Path("other.vdx"), OtherFile));
  FDialogs->NextOpenFile = Path("other.vdx");
  Trigger("Load1");
  QCOMPARE(FForm->RecentFiles().first(), Path("other.vdx"));
  QCOMPARE(FForm->RecentFiles().size(), 8);
  const QStringList kept = FForm->RecentFiles();

  {
    TForm1 next(std::make_unique<TFakeDialogs>());
    QCOMPARE(next.RecentFiles(), kept);
    QCOMPARE(next.findChild<QMenu*>(QStringLiteral("OpenRecent1"))->actions().size(), 8);
  }

  QVERIFY(QFile::remove(kept[1]));
  Trigger("RecentFile2");
  QTRY_COMPARE(FDialogs->Errors.size(), 1);
  QVERIFY2(FDialogs->Errors[0].Text.contains(QStringLiteral("no such file")),
           qPrintable(FDialogs->Errors[0].Text));
  QCOMPARE(FForm->FileName(), Path("other.vdx"));
  QVERIFY(!FForm->RecentFiles().contains(kept[1]));
  QCOMPARE(FForm->RecentFiles().size(), 7);
}

// The next window opens with the size and at the place the last one closed with.
void TConventionsTest::theWindowOpensWhereItClosed() {
  const QSize size = FForm->minimumSize() + QSize(120, 80);
  FForm->resize(size);
  FForm->move(QPoint(30, 40));
  QTRY_COMPARE(FForm->size(), size);
  QTRY_COMPARE(FForm->pos(), QPoint(30, 40));
  QVERIFY(FForm->close());

  TForm1 next(std::make_unique<TFakeDialogs>());
  next.show();
  QVERIFY(QTest::qWaitForWindowExposed(&next));
  QTRY_COMPARE(next.size(), size);
  QTRY_COMPARE(next.pos(), QPoint(30, 40));
}

// A window closed on a larger screen (here: made larger than this one and pushed past its
// corner) opens again wholly on this screen, as large as it has room for.
void TConventionsTest::aRememberedSizeLargerThanTheScreenIsMadeToFit() {
  const QRect area = FForm->screen()->availableGeometry();
  const QSize size = area.size() * 2;
  FForm->resize(size);
  FForm->move(area.bottomRight() - QPoint(100, 100));
  QTRY_COMPARE(FForm->size(), size);
  QVERIFY(FForm->close());

  TForm1 next(std::make_unique<TFakeDialogs>());
  next.show();
  QVERIFY(QTest::qWaitForWindowExposed(&next));
  const QRect frame = next.frameGeometry();
  QVERIFY2(area.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                .arg(frame.x())
                                                .arg(frame.y())
                                                .arg(frame.width())
                                                .arg(frame.height())));
  QCOMPARE(frame.size(), area.size());
}

// Delete keeps the flow for Edit > Undo Delete, which Ctrl+Z gives outside the fields (in a field
// it undoes the field's typing); the flow comes back where it was, once. New forgets it.
void TConventionsTest::undoPutsTheDeletedFlowBack() {
  SetFlows({QStringLiteral("A,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000"),
            QStringLiteral("B,0,udp,10.0.0.3,53,10.0.0.4,1024-65535,-300,-10,2,64-128;dns,5"),
            QStringLiteral("C,1,tcp,10.0.0.5,1,10.0.0.6,2,-60,0,0,100")});
  const QString line = Line(1);
  auto* undo = Control<QAction>("Undo1");
  QVERIFY(!undo->isEnabled());
  ClickItem(1);
  Click("Button4");
  QCOMPARE(List()->count(), 2);
  QVERIFY(undo->isEnabled());

  TypeInto("Edit8", QStringLiteral("Cx"));
  QTest::keyClick(Control<QLineEdit>("Edit8"), Qt::Key_Z, Qt::ControlModifier);
  QCOMPARE(List()->count(), 2);  // the field's own undo

  ClickItem(0);
  QTest::keyClick(List(), Qt::Key_Z, Qt::ControlModifier);
  QCOMPARE(List()->count(), 3);
  QCOMPARE(Line(1), line);
  QCOMPARE(List()->itemIndex(), 1);
  QCOMPARE(Shown("Edit8"), QStringLiteral("B"));
  QVERIFY(!List()->checked(1));
  QVERIFY(FForm->Modified());
  QVERIFY(!undo->isEnabled());
  QTest::keyClick(List(), Qt::Key_Z, Qt::ControlModifier);
  QCOMPARE(List()->count(), 3);

  Click("Button4");
  QVERIFY(undo->isEnabled());
  FDialogs->Answers = {TAnswer::No};
  Trigger("New1");
  QVERIFY(!undo->isEnabled());
  Trigger("Undo1");
  QCOMPARE(List()->count(), 1);
}

int RunConventionsTests(int argc, char** argv) {
  TConventionsTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "conventions_test.moc"
