// The Exporter dialog and its place in the window: the facts it shows and reads back, the rows
// it adds and removes, the error box for facts that cannot be sent, and the facts a file holds
// kept through Open and Save.
#include "window/exporterdialog.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "fakedialogs.h"
#include "windowfixture.h"

namespace vandrel {

namespace {

TExporterFacts EdgeFacts() {
  TExporterFacts facts;
  facts.SamplingInterval = "100";
  facts.SamplingAlgorithm = "random";
  facts.Sampler = "34+35";
  facts.NextHop = "192.0.2.1";
  facts.Interfaces = {{"1", "Gi0/0", "1000000000", "Uplink, primary"}, {"7", "Gi0/7", "", ""}};
  return facts;
}

const QByteArray FactsFile =
    "[system]\r\ncollector=127.0.0.1\r\ncollectorport=9001\r\nspeed=10\r\nspeedmode=0\r\n"
    "version=9\r\n\r\n[exporter]\r\nsamplinginterval=64\r\n\r\n[interfaces]\r\n"
    "3=eth3,10000,Core, north\r\n\r\n"
    "[flows]\r\nB,0,UDP,10.0.0.3,2000,10.0.0.4,53,-300,-10,0,64-128\r\n\r\n";

}  // namespace

class TExporterDialogTest : public TWindowFixture {
  Q_OBJECT

 private slots:
  void init() {
    CreateForm();
    FDir = std::make_unique<QTemporaryDir>();
  }
  void cleanup() { DestroyForm(); }

  void showsAndReadsBackTheFacts();
  void addsAndRemovesInterfaces();
  void badFacts_data();
  void badFacts();
  void theWindowKeepsTheFactsThroughOpenAndSave();
  void startRefusesFactsThatCannotBeSent();

 private:
  template <class T>
  T* In(TExporterDialog& dialog, const char* name) {
    T* control = dialog.findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }
  std::unique_ptr<QTemporaryDir> FDir;
};

void TExporterDialogTest::showsAndReadsBackTheFacts() {
  TExporterDialog dialog(*FDialogs);
  dialog.SetFacts(EdgeFacts());
  QCOMPARE(In<QLineEdit>(dialog, "SamplingIntervalEdit")->text(), QStringLiteral("100"));
  QCOMPARE(In<QComboBox>(dialog, "SamplingAlgorithmCombo")->currentIndex(), 2);
  QCOMPARE(In<QComboBox>(dialog, "SamplerCombo")->currentIndex(), 1);
  QCOMPARE(In<QLineEdit>(dialog, "NextHopEdit")->text(), QStringLiteral("192.0.2.1"));
  auto* table = In<QTableWidget>(dialog, "InterfaceTable");
  QCOMPARE(table->rowCount(), 2);
  QCOMPARE(table->item(0, TExporterDialog::ccDescription)->text(),
           QStringLiteral("Uplink, primary"));
  QVERIFY(dialog.Facts() == EdgeFacts());

  // The file's single-byte text comes back byte for byte (a name or description in Latin-1).
  TExporterFacts latin = EdgeFacts();
  latin.Interfaces[0].Description = "Gare de l'\xC9st, c\xF4t\xE9 nord";
  latin.Interfaces[1].Name = "\xB5link";
  dialog.SetFacts(latin);
  QCOMPARE(table->item(0, TExporterDialog::ccDescription)->text(),
           QString::fromUtf8("Gare de l'\u00C9st, c\u00F4t\u00E9 nord"));
  QVERIFY(dialog.Facts() == latin);

  // sFlow's sampling rate, 1000 until set.
  QCOMPARE(In<QLineEdit>(dialog, "SflowSamplingEdit")->text(), QStringLiteral("1000"));
  dialog.SetSamplingRate(512);
  QCOMPARE(In<QLineEdit>(dialog, "SflowSamplingEdit")->text(), QStringLiteral("512"));
  QCOMPARE(dialog.SamplingRate(), std::optional<std::int64_t>(512));

  // Nothing stated: the file's keys stay out.
  dialog.SetFacts({});
  QVERIFY(dialog.Facts() == TExporterFacts{});

  // A file's own words for the listed items stay as they are until another item is chosen.
  TExporterFacts words = EdgeFacts();
  words.SamplingAlgorithm = "2";
  words.Sampler = "TABLE";
  dialog.SetFacts(words);
  QCOMPARE(In<QComboBox>(dialog, "SamplingAlgorithmCombo")->currentIndex(), 2);
  QCOMPARE(In<QComboBox>(dialog, "SamplerCombo")->currentIndex(), 2);
  QVERIFY(dialog.Facts() == words);
  In<QComboBox>(dialog, "SamplingAlgorithmCombo")->setCurrentIndex(1);
  In<QComboBox>(dialog, "SamplerCombo")->setCurrentIndex(0);
  QCOMPARE(dialog.Facts().SamplingAlgorithm, std::string("deterministic"));
  QCOMPARE(dialog.Facts().Sampler, std::string());
}

void TExporterDialogTest::addsAndRemovesInterfaces() {
  TExporterDialog dialog(*FDialogs);
  dialog.SetFacts(EdgeFacts());
  auto* table = In<QTableWidget>(dialog, "InterfaceTable");
  In<QPushButton>(dialog, "AddInterfaceButton")->click();
  QCOMPARE(table->rowCount(), 3);
  QCOMPARE(table->item(2, TExporterDialog::ccIndex)->text(), QStringLiteral("8"));  // after 7
  table->item(2, TExporterDialog::ccName)->setText(QStringLiteral("Te0/8"));
  table->item(2, TExporterDialog::ccSpeed)->setText(QStringLiteral("10000000000"));
  table->setCurrentCell(0, TExporterDialog::ccName);
  In<QPushButton>(dialog, "RemoveInterfaceButton")->click();
  const std::vector<TInterfaceEntry> expected = {{"7", "Gi0/7", "", ""},
                                                 {"8", "Te0/8", "10000000000", ""}};
  QVERIFY(dialog.Facts().Interfaces == expected);
  QVERIFY(dialog.TryAccept());
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QVERIFY(FDialogs->Errors.isEmpty());
}

void TExporterDialogTest::badFacts_data() {
  QTest::addColumn<int>("row");  // the interface row to change; -1: the interval
  QTest::addColumn<int>("column");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("message");
  QTest::newRow("interval 0") << -1 << 0 << "0"
                              << "samplinginterval \"0\"";
  QTest::newRow("interval negative") << -1 << 0 << "-3"
                                     << "samplinginterval \"-3\"";
  QTest::newRow("ifIndex 0") << 1 << int(TExporterDialog::ccIndex) << "0"
                             << "[interfaces] line 2 (ifIndex 0): the ifIndex";
  QTest::newRow("ifIndex above 32 bits") << 0 << int(TExporterDialog::ccIndex) << "4294967296"
                                         << "(ifIndex 4294967296): the ifIndex";
  QTest::newRow("ifIndex twice") << 1 << int(TExporterDialog::ccIndex) << "1"
                                 << "listed twice";
  QTest::newRow("name too long") << 0 << int(TExporterDialog::ccName)
                                 << QString(65536, QLatin1Char('n')) << "the name is 65536 bytes";
  QTest::newRow("comma in a name") << 0 << int(TExporterDialog::ccName) << "a,b"
                                   << "the name holds a comma";
  QTest::newRow("speed") << 1 << int(TExporterDialog::ccSpeed) << "fast"
                         << "the speed \"fast\"";
  QTest::newRow("sFlow rate 0") << -2 << 0 << "0"
                                << "The sFlow sampling rate 0 is no sampling rate";
  QTest::newRow("sFlow rate above 32 bits") << -2 << 0 << "4294967296"
                                            << "The sFlow sampling rate 4294967296 is no";
  QTest::newRow("sFlow rate no number") << -2 << 0 << "1k"
                                        << "The sFlow sampling rate \"1k\" is no whole number.";
}

void TExporterDialogTest::badFacts() {
  QFETCH(int, row);
  QFETCH(int, column);
  QFETCH(QString, value);
  QFETCH(QString, message);
  TExporterDialog dialog(*FDialogs);
  dialog.SetFacts(EdgeFacts());
  if (row == -2) {
    In<QLineEdit>(dialog, "SflowSamplingEdit")->setText(value);
  } else if (row < 0) {
    In<QLineEdit>(dialog, "SamplingIntervalEdit")->setText(value);
  } else {
    In<QTableWidget>(dialog, "InterfaceTable")->item(row, column)->setText(value);
  }
  QVERIFY(!dialog.TryAccept());
  QCOMPARE(dialog.result(), int(QDialog::Rejected));  // still open, not accepted
  QCOMPARE(FDialogs->Errors.size(), 1);
  QVERIFY2(FDialogs->Errors[0].Text.contains(message),
           qPrintable(FDialogs->Errors[0].Text.left(300)));
}

void TExporterDialogTest::theWindowKeepsTheFactsThroughOpenAndSave() {
  const QString path = FDir->filePath(QStringLiteral("edge.vdx"));
  {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(FactsFile);
  }
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  Trigger("Save1");
  QCOMPARE(FDialogs->Errors.size(), 0);
  {
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), FactsFile);
  }

  // The dialog opens over the file's facts; cancelled, it changes nothing.
  Click("ExporterButton");
  QCOMPARE(FDialogs->ExporterShown.size(), 1);
  QCOMPARE(FDialogs->ExporterShown[0].SamplingInterval, std::string("64"));
  QVERIFY(!FForm->Modified());

  // Its answer is the setup's, saved with it.
  TExporterFacts edited = FDialogs->ExporterShown[0];
  edited.SamplingInterval = "128";
  edited.Interfaces.push_back({"4", "eth4", "", ""});
  FDialogs->NextExporter = edited;
  Click("ExporterButton");
  QVERIFY(FForm->Modified());
  QCOMPARE(FDialogs->SamplingRatesShown.last(), 1000);
  // The sFlow sampling rate the dialog gives is the file's samplingrate.
  FDialogs->NextSamplingRate = 256;
  Click("ExporterButton");
  Trigger("Save1");
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray saved = file.readAll();
  QVERIFY2(saved.contains("[exporter]\r\nsamplinginterval=128\r\n\r\n[interfaces]\r\n"
                          "3=eth3,10000,Core, north\r\n4=eth4,,\r\n\r\n[flows]"),
           saved.constData());
  QVERIFY2(saved.contains("\r\nsamplingrate=256\r\n"), saved.constData());
}

void TExporterDialogTest::startRefusesFactsThatCannotBeSent() {
  const QString path = FDir->filePath(QStringLiteral("bad.vdx"));
  {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray text = FactsFile;
    text.replace("3=eth3", "0=eth3");
    file.write(text);
  }
  FDialogs->NextOpenFile = path;
  Trigger("Load1");
  // Said at once, before any Start.
  const QString shown = Control<TFittedLabel>("LabelFailure")->fullText();
  QVERIFY2(shown.startsWith(QStringLiteral("Start refuses this setup: ")) &&
               shown.contains(QStringLiteral("(ifIndex 0): the ifIndex")),
           qPrintable(shown));
  Click("Button1");
  QCOMPARE(Shown("Button1"), QStringLiteral("Start"));
  QTRY_COMPARE(FDialogs->Errors.size(), 1);
  QVERIFY2(FDialogs->Errors[0].Text.contains(QStringLiteral("(ifIndex 0): the ifIndex")),
           qPrintable(FDialogs->Errors[0].Text));

  // Mended in the dialog, the note goes.
  Click("ExporterButton");  // cancelled: it shows the file's facts
  TExporterFacts mended = FDialogs->ExporterShown.last();
  mended.Interfaces[0].Index = "3";
  FDialogs->NextExporter = mended;
  Click("ExporterButton");
  // (The file's one flow is disabled: its warning stays.)
  QCOMPARE(Control<TFittedLabel>("LabelFailure")->fullText(),
           QStringLiteral("Warning: no enabled flow: the packets carry no flow records"));
}

int RunExporterDialogTests(int argc, char** argv) {
  TExporterDialogTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "exporterdialog_test.moc"
