// The File and Help menus, the question about unsaved changes, and the simulation files the
// window writes and reads, all answered through the fake dialogs.
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "vandrelconfig.h"
#include "vandrelversion.h"
#include "windowfixture.h"

namespace vandrel {

namespace {

using TAnswer = TDialogs::TAnswer;

const QString Filter = QStringLiteral("Netflow Simulation (*.vdx)");
const QString Suffix = QStringLiteral("vdx");
const QString DefaultLine = QStringLiteral("New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
const QString FlowA = QStringLiteral("A,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
const QString FlowB = QStringLiteral("B,0,UDP,10.0.0.3,2000,10.0.0.4,53,-300,-10,0,64-128");

// A simulation file's text as the writer lays it out.
QByteArray FileText(const QString& collector, qint64 port, qint64 speed, int mode,
                    const QStringList& flows) {
  QString text = QStringLiteral(
                     "[system]\r\ncollector=%1\r\ncollectorport=%2\r\nspeed=%3\r\n"
                     "speedmode=%4\r\n\r\n[flows]\r\n")
                     .arg(collector)
                     .arg(port)
                     .arg(speed)
                     .arg(mode);
  for (const QString& flow : flows) text += flow + QStringLiteral("\r\n");
  text += QStringLiteral("\r\n");
  return text.toLatin1();
}

QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray("(unreadable)");
  return file.readAll();
}

bool WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class TFileCommandsTest : public TWindowFixture {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void saveAsWritesWhatTheWindowShowsAndOpenReadsItBack();
  void newGivesAnUntitledSetupSoSaveAsksForAName();
  void spinTextOutsideItsRangeIsSavedClamped_data();
  void spinTextOutsideItsRangeIsSavedClamped();
  void settingsOutsideTheFieldsRanges_data();
  void settingsOutsideTheFieldsRanges();
  void keysWithoutAControlAndTwelveFieldLinesSaveAsOpened_data();
  void keysWithoutAControlAndTwelveFieldLinesSaveAsOpened();
  void openOfNoFileKeepsTheSetup_data();
  void openOfNoFileKeepsTheSetup();
  void openOfAFileWithNeitherSectionAsksFirst_data();
  void openOfAFileWithNeitherSectionAsksFirst();
  void newAndOpenClearTheWarnings();
  void aFileThatNamesNoCollectorShowsNone_data();
  void aFileThatNamesNoCollectorShowsNone();
  void theFormatIsSavedAndOpenedWithTheSettings();
  void failedOpenChangesNothing();
  void failedSaveKeepsTheChangesMarked();
  void aShortWriteNamesTheFile();
  void closeQuery_data();
  void closeQuery();
  void newAndOpenOfferToSaveFirst_data();
  void newAndOpenOfferToSaveFirst();
  void aboutAndOnlineHelp();
  void helpShowsTheManualPage();
  void helpWithoutDocumentationSaysSo();
  void browserThatDoesNotOpenIsReported();
  void fileDialogsStartInTheFilesFolder();
  void longFileNameIsElidedInTheQuestion();

 private:
  QString Path(const QString& name) const { return FDir->filePath(name); }
  // Errors are shown from the event loop, once the failed handler has returned.
  void ExpectErrors(int count);

  std::unique_ptr<QTemporaryDir> FDir;
};

void TFileCommandsTest::init() {
  FDir = std::make_unique<QTemporaryDir>();
  QVERIFY(FDir->isValid());
  CreateForm();
}

void TFileCommandsTest::cleanup() {
  DestroyForm();
  FDir.reset();
}

void TFileCommandsTest::ExpectErrors(int count) {
  QCoreApplication::processEvents();
  QTRY_COMPARE(FDialogs->Errors.size(), count);
}

void TFileCommandsTest::saveAsWritesWhatTheWindowShowsAndOpenReadsItBack() {
  SetFlows({FlowA, FlowB});
  TypeInto("Edit1", "collector.lab");
  TypeInto("sport", "2055");
  TypeInto("speed", "-20");
  Control<TComboBox>("ComboBox2")->setItemIndex(2);
  TypeInto("Edit8", "Renamed");  // Save commits the editor

  const QString path = Path("setup.vdx");
  FDialogs->NextSaveFile = path;
  Trigger("SaveAs1");
  QCOMPARE(FDialogs->FileDialogs.size(), 1);
  QCOMPARE(FDialogs->FileDialogs[0].Kind, QStringLiteral("save"));
  QCOMPARE(FDialogs->FileDialogs[0].Filter, Filter);
  QCOMPARE(FDialogs->FileDialogs[0].DefaultSuffix, Suffix);
  const QString renamed = QStringLiteral("Renamed,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
  QCOMPARE(ReadBytes(path), FileText("collector.lab", 2055, -20, 2, {renamed, FlowB}));
  QCOMPARE(FForm->FileName(), path);
  QVERIFY(!FForm->Modified());

  // Everything changed, then the file opened again.
  TypeInto("Edit1", "elsewhere");
  TypeInto("sport", "1");
  TypeInto("speed", "5");
  Control<TComboBox>("ComboBox2")->setItemIndex(0);
  SetFlows({"X"});
  FDialogs->Answers = {TAnswer::No};
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  QCOMPARE(FDialogs->Questions.size(), 1);
  QCOMPARE(FDialogs->FileDialogs.size(), 2);
  QCOMPARE(FDialogs->FileDialogs[1].Kind, QStringLiteral("open"));
  QCOMPARE(FDialogs->FileDialogs[1].Filter, Filter);
  QCOMPARE(FDialogs->FileDialogs[1].DefaultSuffix, Suffix);

  const QStringList shown{Shown("Edit1"), Shown("sport"), Shown("speed"), Shown("ComboBox2")};
  QCOMPARE(shown, QStringList({"collector.lab", "2055", "-20", "Busy Loop"}));
  QCOMPARE(FForm->FlowList().Count(), 2);
  QCOMPARE(Line(0), renamed);
  QCOMPARE(Line(1), FlowB);
  QCOMPARE(List()->count(), 2);
  QCOMPARE(List()->itemIndex(), 0);
  QVERIFY(!List()->checked(1));
  QCOMPARE(Shown("Edit8"), QStringLiteral("Renamed"));
  QCOMPARE(FForm->FileName(), path);
  QVERIFY(!FForm->Modified());
}

void TFileCommandsTest::newGivesAnUntitledSetupSoSaveAsksForAName() {
  const QString path = Path("lab.vdx");
  QVERIFY(WriteBytes(path, FileText("127.0.0.1", 9001, 100, 0, {FlowA, FlowB})));
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  QCOMPARE(FForm->FlowList().Count(), 2);
  QVERIFY(!FForm->Modified());

  Trigger("New1");
  QVERIFY(FDialogs->Questions.isEmpty());  // nothing was unsaved
  QCOMPARE(FForm->FlowList().Count(), 1);
  QCOMPARE(Line(0), DefaultLine);
  QCOMPARE(List()->count(), 1);
  QCOMPARE(Shown("Edit8"), QStringLiteral("New"));
  QCOMPARE(Shown("speed"), QStringLiteral("100"));
  QCOMPARE(FForm->FileName(), QString());  // untitled: the previous file is no longer shown
  QVERIFY(!FForm->Modified());
  QCOMPARE(FForm->windowTitle(), QStringLiteral("[*]Vandrel"));

  Trigger("Save1");  // asks for a name, and is cancelled
  QCOMPARE(FDialogs->FileDialogs.size(), 2);
  QCOMPARE(FDialogs->FileDialogs[1].Kind, QStringLiteral("save"));
  QCOMPARE(ReadBytes(path), FileText("127.0.0.1", 9001, 100, 0, {FlowA, FlowB}));

  const QString other = Path("blank.vdx");
  FDialogs->NextSaveFile = other;
  Trigger("Save1");
  QCOMPARE(ReadBytes(other), FileText("127.0.0.1", 9001, 100, 0, {DefaultLine}));
  QCOMPARE(ReadBytes(path), FileText("127.0.0.1", 9001, 100, 0, {FlowA, FlowB}));
  QCOMPARE(FForm->FileName(), other);
}

// A spin field's text outside its range counts as the range's end even while the field still
// has the focus, as when a save key is pressed right after typing.
void TFileCommandsTest::spinTextOutsideItsRangeIsSavedClamped_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QByteArray>("saved");  // a line the file holds

  QTest::newRow("port 70000") << "sport" << "70000" << QByteArray("collectorport=65535\r\n");
  QTest::newRow("port -3") << "sport" << "-3" << QByteArray("collectorport=0\r\n");
  QTest::newRow("Flow from 500") << "SpinEdit3" << "500"
                                 << QByteArray("A,1,TCP,10.0.0.1,1000,10.0.0.2,80,0,0,0,1000\r\n");
  QTest::newRow("Flow to -5000") << "SpinEdit4" << "-5000"
                                 << QByteArray("A,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,-900,0,1000\r\n");
}

void TFileCommandsTest::spinTextOutsideItsRangeIsSavedClamped() {
  QFETCH(QString, field);
  QFETCH(QString, typed);
  QFETCH(QByteArray, saved);

  SetFlows({FlowA});
  TypeInto(field.toLatin1().constData(), typed);
  QCOMPARE(Shown(field.toLatin1().constData()), typed);  // still in the field, not left
  FDialogs->NextSaveFile = Path("clamped.vdx");
  Trigger("Save1");
  const QByteArray bytes = ReadBytes(Path("clamped.vdx"));
  QVERIFY2(bytes.contains(saved), bytes.constData());
}

void TFileCommandsTest::settingsOutsideTheFieldsRanges_data() {
  QTest::addColumn<QByteArray>("system");  // the [system] section's lines
  QTest::addColumn<QString>("collector");
  QTest::addColumn<int>("port");  // shown, and saved back
  QTest::addColumn<int>("speed");
  QTest::addColumn<int>("mode");  // the pacing item selected, and saved back

  const auto system = [](const char* port, const char* speed, const char* mode) {
    return QByteArray("collector=c\r\ncollectorport=") + port + "\r\nspeed=" + speed +
           "\r\nspeedmode=" + mode + "\r\n";
  };
  QTest::newRow("in range") << system("2055", "10", "1") << "c" << 2055 << 10 << 1;
  QTest::newRow("pacing mode 7") << system("9001", "10", "7") << "c" << 9001 << 10 << -1;
  QTest::newRow("pacing mode -1") << system("9001", "10", "-1") << "c" << 9001 << 10 << -1;
  QTest::newRow("pacing mode 3") << system("9001", "10", "3") << "c" << 9001 << 10 << -1;
  QTest::newRow("port 99999") << system("99999", "10", "0") << "c" << 65535 << 10 << 0;
  QTest::newRow("port -5") << system("-5", "10", "0") << "c" << 0 << 10 << 0;
  QTest::newRow("speed negative") << system("9001", "-20", "0") << "c" << 9001 << -20 << 0;
  QTest::newRow("speed largest") << system("9001", "2147483647", "0") << "c" << 9001 << 2147483647
                                 << 0;
  QTest::newRow("speed smallest") << system("9001", "-2147483648", "2") << "c" << 9001
                                  << (-2147483647 - 1) << 2;
  // No collector key: the field stays empty (the reader's fallback collector is nobody's).
  QTest::newRow("nothing: fallbacks") << QByteArray() << "" << 2048 << 1000 << 0;
}

void TFileCommandsTest::settingsOutsideTheFieldsRanges() {
  QFETCH(QByteArray, system);
  QFETCH(QString, collector);
  QFETCH(int, port);
  QFETCH(int, speed);
  QFETCH(int, mode);

  const QString path = Path("range.vdx");
  QVERIFY(
      WriteBytes(path, "[system]\r\n" + system + "\r\n[flows]\r\n" + FlowA.toLatin1() + "\r\n"));
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  QCOMPARE(Shown("Edit1"), collector);
  QCOMPARE(Shown("sport"), QString::number(port));
  QCOMPARE(Shown("speed"), QString::number(speed));
  QCOMPARE(Control<TComboBox>("ComboBox2")->itemIndex(), mode);
  if (mode < 0) QCOMPARE(Shown("ComboBox2"), QString());
  QVERIFY(!FForm->Modified());

  Trigger("Save1");
  QCOMPARE(ReadBytes(path), FileText(collector, port, speed, mode, {FlowA}));
}

// The pattern period and the sampling rate have no control: the window keeps what the file held
// (a period that is not positive reads as the default, 300, which is not written; a rate is kept
// as it reads, 1000 not written) and saves it back, as it saves the format and flows with
// Packets.
void TFileCommandsTest::keysWithoutAControlAndTwelveFieldLinesSaveAsOpened_data() {
  QTest::addColumn<QByteArray>("keys");   // after speedmode
  QTest::addColumn<QByteArray>("saved");  // as Save writes them back
  QTest::addColumn<QString>("flow");

  const QString withPackets =
      QStringLiteral("P,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,1,100-90000,2-60");
  QTest::newRow("period 60") << QByteArray("patternperiod=60\r\n")
                             << QByteArray("patternperiod=60\r\n") << FlowA;
  QTest::newRow("IPFIX, a day, Packets")
      << QByteArray("version=10\r\npatternperiod=86400\r\n")
      << QByteArray("version=10\r\npatternperiod=86400\r\n") << withPackets;
  QTest::newRow("period 300 is not written")
      << QByteArray("patternperiod=300\r\n") << QByteArray() << withPackets;
  QTest::newRow("period 0 reads as 300") << QByteArray("patternperiod=0\r\n") << QByteArray()
                                         << FlowA;
  QTest::newRow("sFlow, one in 64")
      << QByteArray("version=105\r\nsamplingrate=64\r\n")
      << QByteArray("version=105\r\nsamplingrate=64\r\n") << FlowA;
  QTest::newRow("sampling rate 0 saves as it reads")
      << QByteArray("version=105\r\nsamplingrate=0\r\n")
      << QByteArray("version=105\r\nsamplingrate=0\r\n") << FlowA;
  QTest::newRow("sampling rate 1000 is not written")
      << QByteArray("patternperiod=60\r\nsamplingrate=1000\r\n")
      << QByteArray("patternperiod=60\r\n") << FlowA;
  QTest::newRow("none") << QByteArray() << QByteArray() << FlowB;
}

void TFileCommandsTest::keysWithoutAControlAndTwelveFieldLinesSaveAsOpened() {
  QFETCH(QByteArray, keys);
  QFETCH(QByteArray, saved);
  QFETCH(QString, flow);

  const QByteArray head =
      "[system]\r\ncollector=c\r\ncollectorport=1\r\nspeed=2\r\nspeedmode=0\r\n";
  const QByteArray tail = "\r\n[flows]\r\n" + flow.toLatin1() + "\r\n\r\n";
  const QString path = Path("keys.vdx");
  QVERIFY(WriteBytes(path, head + keys + tail));
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  QCOMPARE(Line(0), flow);
  Trigger("Save1");
  QCOMPARE(ReadBytes(path), head + saved + tail);

  // Another file without the keys: the period is that file's, the default.
  const QString other = Path("other.vdx");
  QVERIFY(WriteBytes(other, head + tail));
  FDialogs->NextOpenFile = other;
  Trigger("Load1");
  FDialogs->NextSaveFile = Path("copy.vdx");
  Trigger("SaveAs1");
  QCOMPARE(ReadBytes(Path("copy.vdx")), head + tail);
}

// A name that is no file ends Open with an error box; the window keeps what it had, and a Save
// still goes to the file it had.
void TFileCommandsTest::openOfNoFileKeepsTheSetup_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("reason");  // the error's end

  QTest::newRow("missing") << "missing.vdx" << ": no such file.";
  QTest::newRow("folder") << "folder.vdx" << ": it is a folder.";
}

void TFileCommandsTest::openOfNoFileKeepsTheSetup() {
  QFETCH(QString, name);
  QFETCH(QString, reason);

  QVERIFY(QDir(FDir->path()).mkdir(QStringLiteral("folder.vdx")));
  const QString saved = Path("first.vdx");
  FDialogs->NextSaveFile = saved;
  Trigger("SaveAs1");
  SetFlows({FlowA, FlowB});
  TypeInto("Edit1", "somewhere");
  FDialogs->Answers = {TAnswer::No};
  FDialogs->NextOpenFile = Path(name);
  Trigger("Load1");

  ExpectErrors(1);
  QVERIFY2(FDialogs->Errors[0].Text.startsWith(QStringLiteral("Cannot open file \"")) &&
               FDialogs->Errors[0].Text.endsWith(reason),
           qPrintable(FDialogs->Errors[0].Text));
  QCOMPARE(Shown("Edit1"), QStringLiteral("somewhere"));
  QCOMPARE(FForm->FlowList().Count(), 2);
  QCOMPARE(FForm->FileName(), saved);
  QVERIFY(FForm->Modified());
  QVERIFY(!QFile::exists(Path("missing.vdx")));

  // Dropped on the window, or named on the command line, the same.
  FForm->OpenFile(Path(name));  // the question is answered Cancel now
  FDialogs->Answers = {TAnswer::No};
  FForm->OpenFile(Path(name));
  ExpectErrors(2);
  QCOMPARE(FForm->FileName(), saved);
}

// A file with neither a [system] nor a [flows] section is no setup: it opens only after a
// question, and once open, the window says at once what it lacks.
void TFileCommandsTest::openOfAFileWithNeitherSectionAsksFirst_data() {
  QTest::addColumn<int>("answer");
  QTest::addColumn<bool>("opens");

  QTest::newRow("Yes") << static_cast<int>(TAnswer::Yes) << true;
  QTest::newRow("No") << static_cast<int>(TAnswer::No) << false;
  QTest::newRow("Cancel") << static_cast<int>(TAnswer::Cancel) << false;
}

void TFileCommandsTest::openOfAFileWithNeitherSectionAsksFirst() {
  QFETCH(int, answer);
  QFETCH(bool, opens);

  const QString notes = Path("notes.vdx");
  const QByteArray text = "shopping: milk, bread\n";
  QVERIFY(WriteBytes(notes, text));
  SetFlows({FlowA});
  FDialogs->Answers = {static_cast<TAnswer>(answer)};
  FDialogs->NextOpenFile = notes;
  Trigger("Load1");
  QCOMPARE(FDialogs->Questions.size(), 1);
  QCOMPARE(FDialogs->Questions[0].Text,
           QStringLiteral("\"notes.vdx\" is not a Vandrel setup. Open it anyway?"));
  auto* warning = Control<TFittedLabel>("LabelFailure");
  if (opens) {
    QCOMPARE(FForm->FileName(), notes);
    QCOMPARE(FForm->FlowList().Count(), 0);
    QVERIFY2(warning->fullText().startsWith(QStringLiteral("Warning: ")),
             qPrintable(warning->fullText()));
    QVERIFY2(warning->fullText().contains(QStringLiteral("notes.vdx")),
             qPrintable(warning->fullText()));
  } else {
    QCOMPARE(FForm->FileName(), QString());
    QCOMPARE(Line(0), FlowA);
    QCOMPARE(warning->fullText(), QString());
  }
  QCOMPARE(ReadBytes(notes), text);
  ExpectErrors(0);
}

// The warnings and the statistics of one setup go when another is shown.
void TFileCommandsTest::newAndOpenClearTheWarnings() {
  const QString notes = Path("notes.vdx");
  QVERIFY(WriteBytes(notes, "no sections\n"));
  const QString lab = Path("lab.vdx");
  QVERIFY(WriteBytes(lab, FileText("127.0.0.1", 9001, 100, 0, {FlowA})));
  auto* warning = Control<TFittedLabel>("LabelFailure");
  for (const char* command : {"New1", "Load1"}) {
    FDialogs->Answers = {TAnswer::Yes};
    FDialogs->NextOpenFile = notes;
    Trigger("Load1");
    QVERIFY(!warning->fullText().isEmpty());
    FDialogs->NextOpenFile = lab;
    Trigger(command);
    QVERIFY2(warning->fullText().isEmpty(), command);
  }
  ExpectErrors(0);
}

// A file without a collector key reads as the fallback collector, an address that is nobody's:
// the field shows none (Start then refuses to run), and Save writes none. A file that names one,
// the fallback's address included, shows and saves it as before.
void TFileCommandsTest::aFileThatNamesNoCollectorShowsNone_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("collector");  // shown, and saved back
  QTest::addColumn<QStringList>("flows");

  const QByteArray flows = "[flows]\r\n" + FlowA.toLatin1() + "\r\n";
  QTest::newRow("no [system]") << flows << "" << QStringList{FlowA};
  QTest::newRow("misspelt [sytem]") << "[sytem]\r\ncollector=127.0.0.1\r\n" + flows << ""
                                    << QStringList{FlowA};
  QTest::newRow("empty file") << QByteArray() << "" << QStringList{};
  QTest::newRow("UTF-16") << QByteArray("\xFF\xFE[\0s\0y\0s\0t\0e\0m\0]\0", 18) << ""
                          << QStringList{};
  QTest::newRow("empty key") << "[system]\r\ncollector=\r\n" + flows << ""
                             << QStringList{FlowA};
  QTest::newRow("key in an earlier [system] only")
      << "[system]\r\ncollector=127.0.0.1\r\n[system]\r\nspeed=1000\r\n" + flows << ""
      << QStringList{FlowA};
  QTest::newRow("named") << "[system]\r\ncollector=c.example\r\n" + flows << "c.example"
                         << QStringList{FlowA};
  QTest::newRow("named, the fallback's address")
      << "[system]\r\ncollector = 10.0.0.230\r\n" + flows << "10.0.0.230" << QStringList{FlowA};
}

void TFileCommandsTest::aFileThatNamesNoCollectorShowsNone() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, collector);
  QFETCH(QStringList, flows);

  const QString path = Path("collector.vdx");
  QVERIFY(WriteBytes(path, bytes));
  FDialogs->Answers = {TAnswer::Yes};  // a file with neither section opens after a question
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  QCOMPARE(Shown("Edit1"), collector);
  QVERIFY(!FForm->Modified());
  Trigger("Save1");
  QCOMPARE(ReadBytes(path), FileText(collector, 2048, 1000, 0, flows));
  ExpectErrors(0);
}

// The Format drop-down is the file's version key: written only for v9 and IPFIX, so that a v5
// setup saves as it always did; a key the window does not know shows NetFlow v5.
void TFileCommandsTest::theFormatIsSavedAndOpenedWithTheSettings() {
  SetFlows({FlowA});
  const QString path = Path("format.vdx");
  FDialogs->NextSaveFile = path;
  Trigger("SaveAs1");
  QByteArray v5 = FileText("127.0.0.1", 9001, 1000, 0, {FlowA});
  QCOMPARE(ReadBytes(path), v5);
  QVERIFY(!FForm->Modified());

  TComboBox* format = Control<TComboBox>("ComboBox4");
  QVERIFY(format->isEnabled());
  QTest::keyClick(format, Qt::Key_Down);  // the user picks NetFlow v9
  QCOMPARE(Shown("ComboBox4"), QStringLiteral("NetFlow v9"));
  QVERIFY(FForm->Modified());
  Trigger("Save1");
  QByteArray v9 = v5;
  v9.replace("speedmode=0\r\n", "speedmode=0\r\nversion=9\r\n");
  QCOMPARE(ReadBytes(path), v9);

  const struct {
    const char* key;
    const char* shown;
  } opened[] = {{"version=10\r\n", "IPFIX"},     {"version=9\r\n", "NetFlow v9"},
                {"version=105\r\n", "sFlow v5"},
                {"", "NetFlow v5"},                {"version=7\r\n", "NetFlow v5"}};
  for (const auto& c : opened) {
    QByteArray text = v5;
    text.replace("speedmode=0\r\n", QByteArray("speedmode=0\r\n") + c.key);
    QVERIFY(WriteBytes(path, text));
    FDialogs->NextOpenFile = path;
    FDialogs->Answers = {TAnswer::No};
    Trigger("Load1");
    QCOMPARE(Shown("ComboBox4"), QString::fromLatin1(c.shown));
    QVERIFY(!FForm->Modified());
  }
  // Saved back, an unknown key becomes no key at all.
  Trigger("Save1");
  QCOMPARE(ReadBytes(path), v5);
  ExpectErrors(0);
}

void TFileCommandsTest::failedOpenChangesNothing() {
  const QString saved = Path("first.vdx");
  FDialogs->NextSaveFile = saved;
  Trigger("SaveAs1");
  SetFlows({FlowA, FlowB});
  TypeInto("Edit1", "unsaved.example");
  QVERIFY(FForm->Modified());

  // A name longer than the system allows cannot be opened.
  FDialogs->Answers = {TAnswer::No};
  FDialogs->NextOpenFile = Path(QString(300, QLatin1Char('n')) + QStringLiteral(".vdx"));
  Trigger("Load1");
  ExpectErrors(1);
  QCOMPARE(FDialogs->Errors[0].Caption, QStringLiteral("Vandrel"));
  QVERIFY2(FDialogs->Errors[0].Text.startsWith(QStringLiteral("Cannot open file \"")),
           qPrintable(FDialogs->Errors[0].Text));

  // A file over the 256 MiB a setup may hold (sparse here) is refused before it is read.
  const QString huge = Path("huge.vdx");
  QFile hugeFile(huge);
  QVERIFY(hugeFile.open(QIODevice::WriteOnly) && hugeFile.resize(qint64(300) << 20));
  hugeFile.close();
  FDialogs->Answers = {TAnswer::No};
  FDialogs->NextOpenFile = huge;
  Trigger("Load1");
  ExpectErrors(2);
  QVERIFY2(FDialogs->Errors[1].Text.startsWith(QStringLiteral("Cannot open file \"")) &&
               FDialogs->Errors[1].Text.endsWith(QStringLiteral("File too large")),
           qPrintable(FDialogs->Errors[1].Text));

  // A Save now goes to the file opened before, not over the one that could not be read.
  QCOMPARE(FForm->FileName(), saved);
  QVERIFY(FForm->Modified());
  QCOMPARE(Shown("Edit1"), QStringLiteral("unsaved.example"));
  QCOMPARE(FForm->FlowList().Count(), 2);
  QCOMPARE(Line(1), FlowB);
}

// A write that the disk takes only part of names the file and the likely reason.
void TFileCommandsTest::aShortWriteNamesTheFile() {
  if (!QFileInfo::exists(QStringLiteral("/dev/full"))) QSKIP("no /dev/full");
  SetFlows({FlowA});
  FDialogs->NextSaveFile = QStringLiteral("/dev/full");
  Trigger("SaveAs1");
  ExpectErrors(1);
  QCOMPARE(FDialogs->Errors[0].Text,
           QStringLiteral("Cannot write file \"/dev/full\": the disk took only part of it (is it "
                          "full?)."));
}

void TFileCommandsTest::failedSaveKeepsTheChangesMarked() {
  TypeInto("Edit1", "changed.example");
  const QString path = Path(QStringLiteral("no-such-folder/setup.vdx"));
  FDialogs->NextSaveFile = path;
  Trigger("Save1");  // no name yet: Save As
  QCOMPARE(FDialogs->FileDialogs.size(), 1);
  ExpectErrors(1);
  QCOMPARE(FDialogs->Errors[0].Caption, QStringLiteral("Vandrel"));
  QVERIFY2(FDialogs->Errors[0].Text.startsWith(QStringLiteral("Cannot create file \"")),
           qPrintable(FDialogs->Errors[0].Text));
  QVERIFY(FForm->Modified());
  // The name of the file never written is not taken, nor shown, nor asked about.
  QCOMPARE(FForm->FileName(), QString());
  QCOMPARE(FForm->windowTitle(), QStringLiteral("[*]Vandrel"));
  FDialogs->Answers = {TAnswer::Cancel};
  Trigger("Exit1");
  QCOMPARE(FDialogs->Questions.size(), 1);
  QCOMPARE(FDialogs->Questions[0].Text, QStringLiteral("Save configuration?"));
  QVERIFY(!QFile::exists(path));
}

void TFileCommandsTest::closeQuery_data() {
  QTest::addColumn<QString>("file");        // saved as before the changes; none when empty
  QTest::addColumn<bool>("modify");         // change a field after that
  QTest::addColumn<QList<int>>("answers");  // to the question
  QTest::addColumn<QString>("saveAs");      // the Save As dialog's answer; cancelled when empty
  QTest::addColumn<QString>("question");    // asked; none when empty
  QTest::addColumn<bool>("closes");
  QTest::addColumn<QString>("written");  // the file written on the way; none when empty
  QTest::addColumn<int>("errors");

  const int yes = static_cast<int>(TAnswer::Yes);
  const int no = static_cast<int>(TAnswer::No);
  const int cancel = static_cast<int>(TAnswer::Cancel);
  const QString unnamed = QStringLiteral("Save configuration?");
  const QString named = QStringLiteral("Save changes to \"lab.vdx\" ?");

  QTest::newRow("unchanged") << "" << false << QList<int>{} << ""
                             << "" << true << "" << 0;
  QTest::newRow("unchanged, saved") << "lab.vdx" << false << QList<int>{} << ""
                                    << "" << true << "" << 0;
  QTest::newRow("no file: No") << "" << true << QList<int>{no} << "" << unnamed << true << "" << 0;
  QTest::newRow("no file: Cancel")
      << "" << true << QList<int>{cancel} << "" << unnamed << false << "" << 0;
  QTest::newRow("no file: Yes") << "" << true << QList<int>{yes} << "new.vdx" << unnamed << true
                                << "new.vdx" << 0;
  QTest::newRow("no file: Yes, Save As cancelled")
      << "" << true << QList<int>{yes} << "" << unnamed << false << "" << 0;
  QTest::newRow("lab.vdx: Yes") << "lab.vdx" << true << QList<int>{yes} << "" << named << true
                                << "lab.vdx" << 0;
  QTest::newRow("lab.vdx: No") << "lab.vdx" << true << QList<int>{no} << "" << named << true << ""
                               << 0;
  QTest::newRow("lab.vdx: Cancel")
      << "lab.vdx" << true << QList<int>{cancel} << "" << named << false << "" << 0;
  // Saving as lab.vdx in a folder that does not exist fails and leaves the setup untitled;
  // closing then asks for a name again.
  QTest::newRow("gone/lab.vdx: Yes, saving fails")
      << "gone/lab.vdx" << true << QList<int>{yes} << "" << unnamed << false << "" << 1;
}

void TFileCommandsTest::closeQuery() {
  QFETCH(QString, file);
  QFETCH(bool, modify);
  QFETCH(QList<int>, answers);
  QFETCH(QString, saveAs);
  QFETCH(QString, question);
  QFETCH(bool, closes);
  QFETCH(QString, written);
  QFETCH(int, errors);

  if (!file.isEmpty()) {
    FDialogs->NextSaveFile = Path(file);
    Trigger("SaveAs1");
    QFile::remove(Path(file));  // so that a later write shows
  }
  if (modify) TypeInto("Edit1", "changed.example");
  for (const int answer : answers) FDialogs->Answers << static_cast<TAnswer>(answer);
  if (!saveAs.isEmpty()) FDialogs->NextSaveFile = Path(saveAs);

  Trigger("Exit1");
  ExpectErrors(errors);
  QStringList asked;
  for (const auto& message : FDialogs->Questions) {
    QCOMPARE(message.Caption, QStringLiteral("Vandrel"));
    asked << message.Text;
  }
  QCOMPARE(asked, question.isEmpty() ? QStringList() : QStringList{question});
  QCOMPARE(FForm->isVisible(), !closes);
  if (!written.isEmpty()) {
    QVERIFY(ReadBytes(Path(written)).contains("collector=changed.example\r\n"));
  }
  const QStringList files = QDir(FDir->path()).entryList(QDir::Files);
  QCOMPARE(files, written.isEmpty() ? QStringList() : QStringList{written});
  if (!closes) QVERIFY(FForm->Modified());
}

void TFileCommandsTest::newAndOpenOfferToSaveFirst_data() {
  QTest::addColumn<QString>("command");
  QTest::addColumn<int>("answer");
  QTest::addColumn<QString>("saveAs");  // the Save As dialog's answer; cancelled when empty
  QTest::addColumn<bool>("goesOn");

  for (const char* command : {"New1", "Load1"}) {
    const QByteArray name(command);
    QTest::newRow((name + ": Yes").constData())
        << command << static_cast<int>(TAnswer::Yes) << "mine.vdx" << true;
    QTest::newRow((name + ": Yes, Save As cancelled").constData())
        << command << static_cast<int>(TAnswer::Yes) << "" << false;
    QTest::newRow((name + ": No").constData())
        << command << static_cast<int>(TAnswer::No) << "" << true;
    QTest::newRow((name + ": Cancel").constData())
        << command << static_cast<int>(TAnswer::Cancel) << "" << false;
  }
}

void TFileCommandsTest::newAndOpenOfferToSaveFirst() {
  QFETCH(QString, command);
  QFETCH(int, answer);
  QFETCH(QString, saveAs);
  QFETCH(bool, goesOn);

  const QString other = Path("other.vdx");
  QVERIFY(WriteBytes(other, FileText("other.example", 2055, 10, 1, {FlowB})));
  SetFlows({FlowA});
  TypeInto("Edit8", "Changed");  // not committed yet
  FDialogs->Answers = {static_cast<TAnswer>(answer)};
  if (!saveAs.isEmpty()) FDialogs->NextSaveFile = Path(saveAs);
  FDialogs->NextOpenFile = other;

  Trigger(command.toLatin1().constData());
  QCOMPARE(FDialogs->Questions.size(), 1);
  QCOMPARE(FDialogs->Questions[0].Text, QStringLiteral("Save configuration?"));
  if (!saveAs.isEmpty()) {
    QCOMPARE(ReadBytes(Path(saveAs)),
             FileText("127.0.0.1", 9001, 1000, 0,
                      {QStringLiteral("Changed,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000")}));
  }

  const bool opens = command == QStringLiteral("Load1");
  QCOMPARE(FDialogs->NextOpenFile.has_value(), !(goesOn && opens));
  if (!goesOn) {
    QCOMPARE(FForm->FlowList().Count(), 1);
    QCOMPARE(Name(0), saveAs.isEmpty() ? QStringLiteral("A") : QStringLiteral("Changed"));
    QCOMPARE(Shown("Edit8"), QStringLiteral("Changed"));
    QVERIFY(FForm->Modified());
  } else if (opens) {
    QCOMPARE(Line(0), FlowB);
    QCOMPARE(Shown("Edit1"), QStringLiteral("other.example"));
    QCOMPARE(FForm->FileName(), other);
    QVERIFY(!FForm->Modified());
  } else {
    QCOMPARE(Line(0), DefaultLine);
    QCOMPARE(Shown("Edit8"), QStringLiteral("New"));
    // Discarded or saved, the changes are behind: the new setup is untitled and unchanged.
    QCOMPARE(FForm->FileName(), QString());
    QVERIFY(!FForm->Modified());
  }
  ExpectErrors(0);
}

void TFileCommandsTest::aboutAndOnlineHelp() {
  // The build's own address, none by default; then none and one set.
  const QString address = QString::fromUtf8(WebAddress);
  const QStringList lines{"Vandrel " + QString::fromUtf8(Version), QString::fromUtf8(LegalNotice)};
  Trigger("About1");
  FForm->SetWebAddress(QString());
  Trigger("About1");
  FForm->SetWebAddress(QStringLiteral("https://flows.test/vandrel"));
  Trigger("About1");
  QCOMPARE(FDialogs->Informations.size(), 3);
  QCOMPARE(FDialogs->Informations[0].Caption, QStringLiteral("Vandrel"));
  QCOMPARE(FDialogs->Informations[0].Text.split(QLatin1Char('\n')),
           address.isEmpty() ? lines : lines + QStringList{address});
  QCOMPARE(FDialogs->Informations[1].Text.split(QLatin1Char('\n')), lines);
  QCOMPARE(FDialogs->Informations[2].Text.split(QLatin1Char('\n')),
           lines + QStringList{"https://flows.test/vandrel"});

  // Help shows the first documentation that exists, offline: here a README.
  const QString readme = Path("README.md");
  QVERIFY(WriteBytes(readme, "# Vandrel\n\nThe window's manual.\n"));
  FForm->SetHelpFiles({Path("missing.1.gz"), readme});
  Trigger("OnlineHelp1");
  QCOMPARE(FDialogs->Documents.size(), 1);
  QCOMPARE(FDialogs->Documents[0].Caption, QStringLiteral("Vandrel Help"));
  QCOMPARE(FDialogs->Documents[0].Text, QStringLiteral("# Vandrel\n\nThe window's manual.\n"));
  QVERIFY(FDialogs->OpenedUrls.isEmpty());
  QVERIFY(!FForm->Modified());
}

// A manual page is shown as man(1) lays it out; the build tree's own page is among the places
// Help looks.
void TFileCommandsTest::helpShowsTheManualPage() {
  const QStringList files = TForm1::DefaultHelpFiles();
  const QString page = files.size() > 1 ? files[1] : QString();
  if (page.isEmpty() || !QFileInfo::exists(page) ||
      QStandardPaths::findExecutable(QStringLiteral("man")).isEmpty()) {
    QSKIP("no manual page built, or no man");
  }
  FForm->SetHelpFiles({page});
  Trigger("OnlineHelp1");
  QCOMPARE(FDialogs->Documents.size(), 1);
  QVERIFY2(FDialogs->Documents[0].Text.contains(QStringLiteral("VANDREL(1)")),
           qPrintable(FDialogs->Documents[0].Text.left(200)));
  ExpectErrors(0);
}

// Without documentation Help says so, naming where it looked.
void TFileCommandsTest::helpWithoutDocumentationSaysSo() {
  FForm->SetHelpFiles({Path("gone.1.gz"), Path("gone.md")});
  Trigger("OnlineHelp1");
  QVERIFY(FDialogs->Documents.isEmpty());
  QCOMPARE(FDialogs->Errors.size(), 1);
  QCOMPARE(FDialogs->Errors[0].Caption, QStringLiteral("Vandrel"));
  QVERIFY2(FDialogs->Errors[0].Text.startsWith(QStringLiteral("No documentation was found")) &&
               FDialogs->Errors[0].Text.contains(Path("gone.md")),
           qPrintable(FDialogs->Errors[0].Text));
  // It points to the README on the maker's site only when there is one.
  FForm->SetWebAddress(QString());
  Trigger("OnlineHelp1");
  FForm->SetWebAddress(QStringLiteral("https://flows.test/vandrel"));
  Trigger("OnlineHelp1");
  QCOMPARE(FDialogs->Errors.size(), 3);
  QVERIFY2(FDialogs->Errors[1].Text.endsWith(
               QStringLiteral("\nThe manual page is \"man vandrel\".")),
           qPrintable(FDialogs->Errors[1].Text));
  QVERIFY2(FDialogs->Errors[2].Text.endsWith(QStringLiteral(
               "\nThe manual page is \"man vandrel\"; the README is at https://flows.test/vandrel.")),
           qPrintable(FDialogs->Errors[2].Text));
}

void TFileCommandsTest::browserThatDoesNotOpenIsReported() {
  FDialogs->BrowserOpens = false;
  FForm->SetWebAddress(QStringLiteral("https://flows.test/vandrel"));
  auto* link = Control<QLabel>("LinkLabel1");
  QTest::mouseClick(link, Qt::LeftButton, {},
                    QPoint(link->sizeHint().width() - 4, link->height() / 2));
  QTRY_COMPARE(FDialogs->Errors.size(), 1);
  QCOMPARE(FDialogs->Errors[0].Text,
           QStringLiteral("No web browser could be opened for https://flows.test/vandrel."));
}

void TFileCommandsTest::fileDialogsStartInTheFilesFolder() {
  Trigger("Load1");  // cancelled
  FDialogs->NextSaveFile = Path("lab.vdx");
  Trigger("SaveAs1");
  Trigger("Load1");  // cancelled
  Trigger("SaveAs1");  // cancelled
  QStringList folders;
  for (const auto& dialog : FDialogs->FileDialogs) folders << dialog.Kind + " " + dialog.Folder;
  // Without a file each dialog starts where it was used last.
  QCOMPARE(folders, QStringList({"open ", "save ", "open " + FDir->path(), "save " + FDir->path()}));
}

void TFileCommandsTest::longFileNameIsElidedInTheQuestion() {
  const QString name = QString(120, QLatin1Char('a')) + QString(100, QLatin1Char('b')) + ".vdx";
  FDialogs->NextSaveFile = Path(name);
  Trigger("SaveAs1");
  QCOMPARE(FForm->FileName(), Path(name));
  TypeInto("Edit1", "changed.example");
  Trigger("Exit1");  // answered Cancel
  QCOMPARE(FDialogs->Questions.size(), 1);
  const QString question = FDialogs->Questions[0].Text;
  static const QRegularExpression form(
      QStringLiteral("^Save changes to \"(a+)\u2026(b+\\.vdx)\" \\?$"));
  const QRegularExpressionMatch match = form.match(question);
  QVERIFY2(match.hasMatch(), qPrintable(question));
  const QString shown = match.captured(1) + QChar(0x2026) + match.captured(2);
  QVERIFY(FForm->fontMetrics().horizontalAdvance(shown) <=
          FForm->fontMetrics().averageCharWidth() * 48);
  QVERIFY(FForm->isVisible());
}

int RunFileCommandsTests(int argc, char** argv) {
  TFileCommandsTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "filecommands_test.moc"
