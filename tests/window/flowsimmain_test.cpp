// The flow editor: the list, the editor fields, Add, Delete, the check marks and the modified
// flag, driven as a user drives them.
#include "window/flowsimmain.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <climits>
#include <mutex>

#include "support/flowsetup.h"
#include "support/lockprobe.h"
#include "window/controls.h"
#include "fakedialogs.h"
#include "vandrelconfig.h"
#include "windowfixture.h"

namespace vandrel {

namespace {

const QString DefaultLine = QStringLiteral("New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");

}  // namespace

class TForm1Test : public TWindowFixture {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void opensWithOneDefaultFlowSelectedAndLoaded();
  void moreFieldsAreEditedAndSayWhyTheyAreRefused();
  void tabOrderFollowsTheGroups();
  void mnemonicsReachTheirFields_data();
  void mnemonicsReachTheirFields();
  void clickingAnotherFlowCommitsTheEditor();
  void packetsFieldGivesOrTakesAwayThePackets_data();
  void packetsFieldGivesOrTakesAwayThePackets();
  void protocolOutsideTheItems_data();
  void protocolOutsideTheItems();
  void protocolTypedIsTaken_data();
  void protocolTypedIsTaken();
  void commentsAreSavedAsTheFieldShowsThem_data();
  void commentsAreSavedAsTheFieldShowsThem();
  void timesAndPatternAreShownClampedAndStoredBack_data();
  void timesAndPatternAreShownClampedAndStoredBack();
  void spinEditsReadTheirText_data();
  void spinEditsReadTheirText();
  void spinEditsStepWithinTheirRange();
  void fieldsRefuseWhatTheFileCannotHoldAndSayWhy_data();
  void fieldsRefuseWhatTheFileCannotHoldAndSayWhy();
  void deleteSelectsTheSamePositionOrTheNewLast_data();
  void deleteSelectsTheSamePositionOrTheNewLast();
  void deleteOfTheOnlyFlowDeletesNothing();
  void addCommitsAppendsSelectsAndLoads();
  void emptyListSelectsNothingAndAddBringsAFlowBack();
  void selectingAFlowLeavesModified_data();
  void selectingAFlowLeavesModified();
  void checkOnAnotherItemSelectsLoadsAndSetsEnabled();
  void checkMarkSetsModified();
  void errorInAHandlerIsShownAndLeavesTheLockFree();
  void linkOpensTheWebAddress();
};

void TForm1Test::init() { CreateForm(); }

void TForm1Test::cleanup() { DestroyForm(); }

void TForm1Test::opensWithOneDefaultFlowSelectedAndLoaded() {
  QCOMPARE(FForm->windowHandle()->title(), QStringLiteral("Vandrel"));
  QCOMPARE(FForm->FlowList().Count(), 1);
  QCOMPARE(Line(0), DefaultLine);
  QCOMPARE(List()->count(), 1);
  QCOMPARE(List()->itemIndex(), 0);
  QVERIFY(List()->item(0)->isSelected());
  QCOMPARE(List()->itemText(0), QStringLiteral("New"));
  QVERIFY(List()->checked(0));
  QVERIFY(List()->hasFocus());

  const struct {
    const char* Name;
    const char* Text;
  } fields[] = {
      {"Edit8", "New"},        {"ComboBox3", "TCP"},
      {"Edit2", "10.0.0.1"},   {"Edit4", "1000"},
      {"Edit3", "10.0.0.2"},   {"Edit5", "80"},
      {"SpinEdit3", "-60"},    {"SpinEdit4", "0"},
      {"ComboBox1", "Random"}, {"Edit6", "1000"},
      {"Edit7", ""},           {"Edit1", "127.0.0.1"},
      {"sport", "9001"},
      {"speed", "1000"},       {"ComboBox2", "ms between packets"},
      {"ComboBox4", "NetFlow v5"},
      {"Button1", "Start"},    {"Label8", ""},
      {"Label9", ""},          {"Label10", ""},
  };
  for (const auto& field : fields) {
    QVERIFY2(Shown(field.Name) == QString::fromLatin1(field.Text), field.Name);
  }
  QVERIFY(Control<QWidget>("ComboBox1")->isVisible());
  QVERIFY(Control<QWidget>("ComboBox1")->isEnabled());
  QCOMPARE(Control<TComboBox>("ComboBox1")->count(), 4);
  QCOMPARE(Control<QLabel>("Label13")->text(), QStringLiteral("&Pattern:"));
  QCOMPARE(Control<QLabel>("Label17")->text(), QStringLiteral("Pac&kets:"));

  QVERIFY(!FForm->Modified());
  QVERIFY(FForm->FileName().isEmpty());

  auto* timer = Control<QTimer>("Timer1");
  QVERIFY(!timer->isActive());
  QCOMPARE(timer->interval(), 1000);

  // The captions with their mnemonics, and without them.
  const auto captions = [this](const char* menu) {
    QStringList texts;
    for (const QAction* action : Control<QMenu>(menu)->actions()) texts << action->text();
    return texts;
  };
  QCOMPARE(Control<QMenu>("File1")->title(), QStringLiteral("&File"));
  QCOMPARE(captions("File1"),
           QStringList({"&New", "&Open...", "Open &Recent", "", "&Save", "Save &As...", "",
                        "E&xit"}));
  QCOMPARE(Control<QMenu>("EditMenu1")->title(), QStringLiteral("E&dit"));
  QCOMPARE(captions("EditMenu1"), QStringList({"&Undo Delete"}));
  QCOMPARE(Control<QMenu>("Run1")->title(), QStringLiteral("&Run"));
  QCOMPARE(captions("Run1"), QStringList({"&Start/Stop"}));
  QCOMPARE(Control<QAction>("StartStop1")->shortcut(), QKeySequence(Qt::Key_F5));
  QCOMPARE(Control<QMenu>("Help1")->title(), QStringLiteral("&Help"));
  QCOMPARE(captions("Help1"), QStringList({"&Manual...", "", "&About..."}));
}

void TForm1Test::tabOrderFollowsTheGroups() {
  // As the eye reads: the flow's fields in the editor's order, then the collector's settings,
  // the pace and Start.
  const QStringList expected{"Button3",   "Button4",   "Edit8",     "ComboBox3",      "Edit2",
                             "Edit4",     "Edit3",     "Edit5",     "SpinEdit3",      "SpinEdit4",
                             "ComboBox1", "Edit6",     "Edit7",     "EditMore",       "Edit1",
                             "sport",
                             "ComboBox4", "ExporterButton", "ComboBox2", "speed",     "Button1",
                             "FlowCheckList"};
  QStringList visited;
  for (qsizetype k = 0; k < expected.size(); ++k) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    if (qobject_cast<QAbstractSpinBox*>(focused->parentWidget())) focused = focused->parentWidget();
    visited << focused->objectName();
  }
  QCOMPARE(visited, expected);
}

void TForm1Test::mnemonicsReachTheirFields_data() {
  QTest::addColumn<int>("key");  // with Alt
  QTest::addColumn<QString>("focused");

  QTest::newRow("Alt+N Name") << int(Qt::Key_N) << "Edit8";
  QTest::newRow("Alt+O Protocol") << int(Qt::Key_O) << "ComboBox3";
  QTest::newRow("Alt+S Source") << int(Qt::Key_S) << "Edit2";
  QTest::newRow("Alt+I Destination") << int(Qt::Key_I) << "Edit3";
  QTest::newRow("Alt+W Flow from") << int(Qt::Key_W) << "SpinEdit3";
  QTest::newRow("Alt+P Pattern") << int(Qt::Key_P) << "ComboBox1";
  QTest::newRow("Alt+Z Size") << int(Qt::Key_Z) << "Edit6";
  QTest::newRow("Alt+K Packets") << int(Qt::Key_K) << "Edit7";
  QTest::newRow("Alt+T Target") << int(Qt::Key_T) << "Edit1";
  QTest::newRow("Alt+E Speed") << int(Qt::Key_E) << "speed";
  QTest::newRow("Alt+M Format") << int(Qt::Key_M) << "ComboBox4";
}

void TForm1Test::mnemonicsReachTheirFields() {
  QFETCH(int, key);
  QFETCH(QString, focused);
  QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), Qt::AltModifier);
  QWidget* widget = QApplication::focusWidget();
  QVERIFY(widget);
  // A spin field's and an editable box's text field has the focus for them.
  while (widget->objectName() != focused && widget->parentWidget() &&
         !widget->parentWidget()->inherits("vandrel::TForm1")) {
    if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_"))) {
      widget = widget->parentWidget();
    } else {
      break;
    }
  }
  QCOMPARE(widget->objectName(), focused);
}

void TForm1Test::clickingAnotherFlowCommitsTheEditor() {
  SetFlows({"First,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000",
            "Second,0,icmp,192.168.1.1,53,192.168.1.2,5353,-300,-10,2,64-128,1-3"});
  QCOMPARE(List()->itemIndex(), 0);

  TypeInto("Edit8", "Renamed");
  QTest::keyClick(Control<QComboBox>("ComboBox3"), Qt::Key_Down);
  TypeInto("Edit2", "10.9.9.9");
  TypeInto("Edit4", "2000-2010");
  TypeInto("Edit3", "10.8.8.8");
  TypeInto("Edit5", "443");
  TypeInto("SpinEdit3", "-120");
  TypeInto("SpinEdit4", "-20");
  TypeInto("Edit6", "500-600");
  QTest::keyClick(Control<QComboBox>("ComboBox1"), Qt::Key_Down);
  TypeInto("Edit7", "40-2");
  QCOMPARE(Name(0), QStringLiteral("First"));  // nothing reaches the flow before the commit

  ClickItem(1);

  QCOMPARE(Line(0), "Renamed,1,UDP,10.9.9.9,2000-2010,10.8.8.8,443,-120,-20,1,500-600,2-40");
  QCOMPARE(List()->itemText(0), QStringLiteral("Renamed"));
  QVERIFY(List()->checked(0));
  QCOMPARE(List()->itemIndex(), 1);
  QCOMPARE(Line(1), "Second,0,ICMP,192.168.1.1,53,192.168.1.2,5353,-300,-10,2,64-128,1-3");
  const QStringList shown{Shown("Edit8"),     Shown("ComboBox3"), Shown("Edit2"),
                          Shown("Edit4"),     Shown("Edit3"),     Shown("Edit5"),
                          Shown("SpinEdit3"), Shown("SpinEdit4"), Shown("ComboBox1"),
                          Shown("Edit6"),     Shown("Edit7")};
  QCOMPARE(shown, QStringList({"Second", "ICMP", "192.168.1.1", "53", "192.168.1.2", "5353", "-300",
                               "-10", "Spikes (few)", "64-128", "1-3"}));
  QVERIFY(FForm->Modified());
}

// An empty Packets field gives the flow none (a line of eleven fields); blanks count as empty,
// any other text is kept as Packets prints it.
void TForm1Test::packetsFieldGivesOrTakesAwayThePackets_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("line");  // the flow line after the commit
  QTest::addColumn<QString>("shown");  // the field once the flow is loaded again

  const QString eleven = QStringLiteral("New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
  QTest::newRow("empty") << "" << eleven << "";
  QTest::newRow("blanks") << "   " << eleven << "";
  QTest::newRow("number") << "1" << eleven + ",1" << "1";
  QTest::newRow("range written backwards") << "90-3" << eleven + ",3-90" << "3-90";
  QTest::newRow("any") << "any" << eleven + ",any" << "any";
  QTest::newRow("no number") << "many" << eleven + ",0" << "0";
}

void TForm1Test::packetsFieldGivesOrTakesAwayThePackets() {
  QFETCH(QString, typed);
  QFETCH(QString, line);
  QFETCH(QString, shown);

  SetFlows({QStringLiteral("New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000,7")});
  QCOMPARE(Shown("Edit7"), QStringLiteral("7"));
  TypeInto("Edit7", typed);
  Commit();
  QCOMPARE(Line(0), line);
  FForm->RefreshFlowList();
  QCOMPARE(Shown("Edit7"), shown);
}

// A protocol without an item of its own shows as its text and is stored back as it was; ICMPv6
// (58, which prints as its number) has an item.
void TForm1Test::protocolOutsideTheItems_data() {
  QTest::addColumn<QStringList>("texts");  // given to the flow's protocol one after the other
  QTest::addColumn<int>("shownIndex");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("stored");  // the protocol's text after the commit

  QTest::newRow("OSPFIGP") << QStringList{"ospfigp"} << -1 << "OSPFIGP" << "OSPFIGP";
  QTest::newRow("number") << QStringList{"47"} << -1 << "47" << "47";
  QTest::newRow("any") << QStringList{"47", "any"} << -1 << "any" << "any";
  QTest::newRow("range") << QStringList{"6-17"} << -1 << "6-17" << "6-17";
  QTest::newRow("any after tcp prints TCP") << QStringList{"tcp", "any"} << 0 << "TCP" << "TCP";
  QTest::newRow("UDP") << QStringList{"udp"} << 1 << "UDP" << "UDP";
  QTest::newRow("ICMP") << QStringList{"icmp"} << 2 << "ICMP" << "ICMP";
  QTest::newRow("ICMPv6") << QStringList{"58"} << 3 << "ICMPv6" << "58";
}

void TForm1Test::protocolOutsideTheItems() {
  QFETCH(QStringList, texts);
  QFETCH(int, shownIndex);
  QFETCH(QString, shown);
  QFETCH(QString, stored);

  {
    TFlowListGuard lock(FForm->FlowList().Lock);
    TSimFlow& flow = FForm->FlowList().Flows(0);
    for (const QString& text : texts) flow.Protocol.SetText(text.toStdString());
  }
  FForm->RefreshFlowList();
  auto* combo = Control<TComboBox>("ComboBox3");
  QCOMPARE(combo->itemIndex(), shownIndex);
  QCOMPARE(combo->currentText(), shown);

  Commit();
  QCOMPARE(QString::fromStdString(Flow(0).Protocol.GetText()), stored);
  QVERIFY(!FForm->Modified());
}

// The Protocol box takes a protocol typed by number or name, and marks the setup changed.
void TForm1Test::protocolTypedIsTaken_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("stored");

  QTest::newRow("47") << "47" << "47";
  QTest::newRow("icmpv6") << "icmpv6" << "58";
  QTest::newRow("58") << "58" << "58";
  QTest::newRow("udp") << "udp" << "UDP";
}

void TForm1Test::protocolTypedIsTaken() {
  TypeInto("ComboBox3", QTest::currentDataTag());
  QVERIFY(FForm->Modified());
  Commit();
  QFETCH(QString, stored);
  QCOMPARE(QString::fromStdString(Flow(0).Protocol.GetText()), stored);
}

// A field shows a value with its comment; what it shows is what the flow keeps, so a comment
// goes when the field is typed over without it.
void TForm1Test::commentsAreSavedAsTheFieldShowsThem_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("typed");  // none: the field is left as shown
  QTest::addColumn<QString>("line");   // the flow after the commit

  const QString flow =
      QStringLiteral("C,1,UDP,10.20.0.53 ;resolver,53,10.0.0.2 ;lab,80,-60,0,0,100");
  QTest::newRow("untouched") << "Edit2" << QString() << flow;
  QTest::newRow("address retyped")
      << "Edit2" << "10.20.0.99" << "C,1,UDP,10.20.0.99,53,10.0.0.2 ;lab,80,-60,0,0,100";
  QTest::newRow("address, new comment")
      << "Edit2" << "10.20.0.99 ;other"
      << "C,1,UDP,10.20.0.99 ;other,53,10.0.0.2 ;lab,80,-60,0,0,100";
  QTest::newRow("destination retyped")
      << "Edit3" << "10.0.0.3" << "C,1,UDP,10.20.0.53 ;resolver,53,10.0.0.3,80,-60,0,0,100";
}

void TForm1Test::commentsAreSavedAsTheFieldShowsThem() {
  QFETCH(QString, field);
  QFETCH(QString, typed);
  QFETCH(QString, line);

  SetFlows({QStringLiteral("C,1,UDP,10.20.0.53 ;resolver,53,10.0.0.2 ;lab,80,-60,0,0,100")});
  QCOMPARE(Shown("Edit2"), QStringLiteral("10.20.0.53 ;resolver"));
  if (!typed.isNull()) TypeInto(field.toLatin1().constData(), typed);
  Commit();
  QCOMPARE(Line(0), line);
}

void TForm1Test::timesAndPatternAreShownClampedAndStoredBack_data() {
  QTest::addColumn<int>("from");
  QTest::addColumn<int>("to");
  QTest::addColumn<int>("pattern");
  QTest::addColumn<int>("shownFrom");
  QTest::addColumn<int>("shownTo");
  QTest::addColumn<int>("shownPattern");  // and stored back

  QTest::newRow("inside") << -900 << 0 << 3 << -900 << 0 << 3;
  QTest::newRow("below") << -1000 << -901 << 4 << -900 << -900 << -1;
  QTest::newRow("above") << 5 << 1 << -1 << 0 << 0 << -1;
  QTest::newRow("limits") << INT_MIN << INT_MAX << INT_MAX << -900 << 0 << -1;
}

void TForm1Test::timesAndPatternAreShownClampedAndStoredBack() {
  QFETCH(int, from);
  QFETCH(int, to);
  QFETCH(int, pattern);
  QFETCH(int, shownFrom);
  QFETCH(int, shownTo);
  QFETCH(int, shownPattern);

  {
    TFlowListGuard lock(FForm->FlowList().Lock);
    TSimFlow& flow = FForm->FlowList().Flows(0);
    flow.FlowFrom = from;
    flow.FlowTo = to;
    flow.Pattern = pattern;
  }
  FForm->RefreshFlowList();
  QCOMPARE(Shown("SpinEdit3"), QString::number(shownFrom));
  QCOMPARE(Shown("SpinEdit4"), QString::number(shownTo));
  QCOMPARE(Control<TComboBox>("ComboBox1")->itemIndex(), shownPattern);

  Commit();
  QCOMPARE(Flow(0).FlowFrom, shownFrom);
  QCOMPARE(Flow(0).FlowTo, shownTo);
  QCOMPARE(Flow(0).Pattern, shownPattern);
}

void TForm1Test::spinEditsReadTheirText_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("shown");  // after the focus has left the field
  QTest::addColumn<int>("value");

  QTest::newRow("from: empty") << "SpinEdit3"
                               << ""
                               << "" << -900;
  QTest::newRow("to: empty") << "SpinEdit4"
                             << ""
                             << "" << -900;
  QTest::newRow("from: below") << "SpinEdit3"
                               << "-1000"
                               << "-900" << -900;
  QTest::newRow("from: above") << "SpinEdit3"
                               << "7"
                               << "0" << 0;
  QTest::newRow("from: inside") << "SpinEdit3"
                                << "-45"
                                << "-45" << -45;
  QTest::newRow("from: letter refused") << "SpinEdit3"
                                        << "-4x5 "
                                        << "-45" << -45;
  QTest::newRow("from: decimal") << "SpinEdit3"
                                 << "1.5"
                                 << "1.5" << -900;
  QTest::newRow("from: two signs") << "SpinEdit3"
                                   << "+-3"
                                   << "+-3" << -900;
  QTest::newRow("port: above") << "sport"
                               << "70000"
                               << "65535" << 65535;
  QTest::newRow("port: empty") << "sport"
                               << ""
                               << "" << 0;
  QTest::newRow("speed: negative") << "speed"
                                   << "-5"
                                   << "-5" << -5;
  QTest::newRow("speed: largest") << "speed"
                                  << "+2147483647"
                                  << "+2147483647" << INT_MAX;
  // Beyond 32 bits the nearest 32-bit number: never 0, which would send without a wait.
  QTest::newRow("speed: beyond 32 bits") << "speed"
                                         << "2147483648"
                                         << "2147483648" << INT_MAX;
  QTest::newRow("speed: far beyond 32 bits") << "speed"
                                             << "99999999999999999999999"
                                             << "99999999999999999999999" << INT_MAX;
  QTest::newRow("from: far below") << "SpinEdit3"
                                   << "-99999999999"
                                   << "-900" << -900;
}

void TForm1Test::spinEditsReadTheirText() {
  QFETCH(QString, field);
  QFETCH(QString, typed);
  QFETCH(QString, shown);
  QFETCH(int, value);

  const QByteArray name = field.toLatin1();
  TypeInto(name.constData(), typed);
  Commit();
  auto* spin = Control<TSpinEdit>(name.constData());
  QCOMPARE(spin->text(), shown);
  QCOMPARE(spin->value(), value);
  if (field == "SpinEdit3") QCOMPARE(Flow(0).FlowFrom, value);
  if (field == "SpinEdit4") QCOMPARE(Flow(0).FlowTo, value);
  QVERIFY(FForm->Modified());
}

void TForm1Test::fieldsRefuseWhatTheFileCannotHoldAndSayWhy_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("why");  // part of the note shown; empty: nothing refused
  QTest::addColumn<bool>("kept");    // saves and opens as shown (a name's leading blanks do not)

  const QString comma = QStringLiteral("cannot hold \",\"");
  const QString latin1 = QStringLiteral("single-byte (Latin-1) text only");
  QTest::newRow("port with a comma") << "Edit5" << "80,443" << "80443" << comma << true;
  QTest::newRow("name with a comma") << "Edit8" << "a,b" << "ab" << comma << true;
  QTest::newRow("size with a comma") << "Edit6" << "1,000" << "1000" << comma << true;
  QTest::newRow("address with a comma") << "Edit2" << "10.0.0.1,2" << "10.0.0.12" << comma << true;
  QTest::newRow("name starting with ;")
      << "Edit8" << ";old" << "old" << QStringLiteral("cannot begin with \";\"") << true;
  QTest::newRow("name starting with blanks and ;")
      << "Edit8" << "  ;old" << "  old" << QStringLiteral("cannot begin with \";\"") << false;
  QTest::newRow("name with ; inside") << "Edit8" << "a;b" << "a;b" << "" << true;
  QTest::newRow("port with ; first") << "Edit5" << ";1" << ";1" << "" << true;
  QTest::newRow("name beyond Latin-1") << "Edit8" << QStringLiteral("a\u20acb") << "ab" << latin1 << true;
  QTest::newRow("name in Latin-1")
      << "Edit8" << QStringLiteral("caf\u00e9") << QStringLiteral("caf\u00e9") << "" << true;
  QTest::newRow("collector beyond Latin-1")
      << "Edit1" << QStringLiteral("h\u0131st") << "hst" << latin1 << true;
  QTest::newRow("collector with a comma") << "Edit1" << "a,b" << "a,b" << "" << true;
}

void TForm1Test::fieldsRefuseWhatTheFileCannotHoldAndSayWhy() {
  QFETCH(QString, field);
  QFETCH(QString, typed);
  QFETCH(QString, shown);
  QFETCH(QString, why);
  QFETCH(bool, kept);

  const QByteArray name = field.toLatin1();
  auto* edit = Control<QLineEdit>(name.constData());
  TypeInto(name.constData(), QString());
  // Key by key, characters beyond ASCII included.
  for (const QChar c : typed) {
    QTest::sendKeyEvent(QTest::Click, edit, c.unicode() < 0x80 ? QTest::asciiToKey(c.toLatin1())
                                                                : Qt::Key_unknown,
                        QString(c), Qt::NoModifier);
  }
  QCOMPARE(Shown(name.constData()), shown);
  auto* note = FForm->findChild<QLabel*>(QStringLiteral("FieldRefusalNote"));
  if (why.isEmpty()) {
    QVERIFY(!note || !note->isVisible());
  } else {
    QVERIFY2(note && note->isVisible(), qPrintable(typed));
    QVERIFY2(note->text().contains(why), qPrintable(note->text()));
    // Near the field: at its left edge, just below it.
    const QPoint below = edit->mapTo(FForm.get(), QPoint(0, edit->height()));
    QCOMPARE(note->pos(), below);
  }
  // What the fields hold saves and opens as the same flow.
  Commit();
  if (note) QVERIFY(!note->isVisible());  // gone once the user left the field
  const TSimFlowList& flows = std::as_const(FForm->FlowList());
  TSimSettings settings;
  TSimFlowList read;
  ReadSimulationText(SimulationFileText(settings, flows), settings, read);
  QCOMPARE(read.Count(), 1);
  if (kept) QCOMPARE(QString::fromStdString(std::as_const(read).Flows(0).SaveToString()), Line(0));
}

void TForm1Test::spinEditsStepWithinTheirRange() {
  const struct {
    const char* Name;
    const char* Start;
    Qt::Key Key;
    const char* Shown;
  } cases[] = {
      {"SpinEdit3", "-10", Qt::Key_Up, "-9"},
      {"SpinEdit3", "0", Qt::Key_Up, "0"},
      {"SpinEdit4", "-900", Qt::Key_Down, "-900"},
      {"SpinEdit4", "", Qt::Key_Up, "-899"},
      {"sport", "65535", Qt::Key_Up, "65535"},
      {"speed", "2147483647", Qt::Key_Up, "2147483647"},
      {"speed", "-2147483648", Qt::Key_Down, "-2147483648"},
      {"speed", "0", Qt::Key_Down, "-1"},
  };
  for (const auto& step : cases) {
    TypeInto(step.Name, QString::fromLatin1(step.Start));
    QTest::keyClick(Control<QWidget>(step.Name), step.Key);
    QVERIFY2(Shown(step.Name) == QString::fromLatin1(step.Shown),
             qPrintable(QStringLiteral("%1 from '%2'").arg(step.Name, step.Start)));
  }
}

void TForm1Test::deleteSelectsTheSamePositionOrTheNewLast_data() {
  QTest::addColumn<int>("selected");
  QTest::addColumn<QStringList>("remaining");
  QTest::addColumn<int>("nowSelected");

  QTest::newRow("last") << 2 << QStringList{"A", "B"} << 1;
  QTest::newRow("first") << 0 << QStringList{"B", "C"} << 0;
  QTest::newRow("middle") << 1 << QStringList{"A", "C"} << 1;
}

void TForm1Test::deleteSelectsTheSamePositionOrTheNewLast() {
  QFETCH(int, selected);
  QFETCH(QStringList, remaining);
  QFETCH(int, nowSelected);

  SetFlows({"A", "B", "C"});
  ClickItem(selected);
  Click("Button4");

  QStringList names;
  QStringList items;
  for (int k = 0; k < FForm->FlowList().Count(); ++k) {
    names << Name(k);
    items << List()->itemText(k);
  }
  QCOMPARE(names, remaining);
  QCOMPARE(items, remaining);
  QCOMPARE(List()->count(), remaining.size());
  QCOMPARE(List()->itemIndex(), nowSelected);
  QCOMPARE(Shown("Edit8"), remaining[nowSelected]);
  QVERIFY(FForm->Modified());
}

void TForm1Test::deleteOfTheOnlyFlowDeletesNothing() {
  QVERIFY(!FForm->Modified());
  Click("Button4");
  QCOMPARE(FForm->FlowList().Count(), 1);
  QCOMPARE(List()->count(), 1);
  QCOMPARE(List()->itemIndex(), 0);
  QVERIFY(!FForm->Modified());  // nothing changed: closing asks nothing
}

void TForm1Test::addCommitsAppendsSelectsAndLoads() {
  TypeInto("Edit8", "Changed");
  TypeInto("Edit5", "8080");
  Click("Button3");

  QCOMPARE(FForm->FlowList().Count(), 2);
  QCOMPARE(Line(0), "Changed,1,TCP,10.0.0.1,1000,10.0.0.2,8080,-60,0,0,1000");
  QCOMPARE(Line(1), DefaultLine);
  QCOMPARE(List()->count(), 2);
  QCOMPARE(List()->itemText(0), QStringLiteral("Changed"));
  QCOMPARE(List()->itemText(1), QStringLiteral("New"));
  QVERIFY(List()->checked(1));
  QCOMPARE(List()->itemIndex(), 1);
  QCOMPARE(Shown("Edit8"), QStringLiteral("New"));
  QCOMPARE(Shown("Edit5"), QStringLiteral("80"));
  QVERIFY(FForm->Modified());
}

void TForm1Test::selectingAFlowLeavesModified_data() {
  QTest::addColumn<QString>("second");  // the flow line of a flow beside the default one

  QTest::newRow("protocol and pattern differ") << "New,0,udp,10.0.0.1,1000,10.0.0.2,80,-60,0,2,1000";
  QTest::newRow("name differs") << "Other,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000";
  QTest::newRow("time differs") << "New,1,tcp,10.0.0.1,1000,10.0.0.2,80,-61,0,0,1000";
}

// Showing another flow changes the fields' texts but not the setup: closing asks nothing.
void TForm1Test::selectingAFlowLeavesModified() {
  QFETCH(QString, second);

  {
    TFlowListGuard lock(FForm->FlowList().Lock);
    testing::AddFlow(FForm->FlowList(), second.toStdString());
  }
  FForm->RefreshFlowList();
  QVERIFY(!FForm->Modified());

  ClickItem(1);
  QCOMPARE(List()->itemIndex(), 1);
  QCOMPARE(Line(1), QString::fromStdString(Flow(1).SaveToString()));
  QTest::keyClick(List(), Qt::Key_Up);
  QCOMPARE(List()->itemIndex(), 0);
  QVERIFY(!FForm->Modified());
  Trigger("Exit1");
  QVERIFY(FDialogs->Questions.isEmpty());
  QVERIFY(!FForm->isVisible());
}

void TForm1Test::emptyListSelectsNothingAndAddBringsAFlowBack() {
  TypeInto("Edit8", "Kept");
  SetFlows({});
  QCOMPARE(FForm->FlowList().Count(), 0);
  QCOMPARE(List()->count(), 0);
  QCOMPARE(List()->itemIndex(), -1);
  QCOMPARE(Shown("Edit8"), QStringLiteral("Kept"));  // the editor keeps what it showed
  // but takes no edits, which would go nowhere.
  QVERIFY(!Control<QWidget>("FlowEditor")->isEnabled());
  QVERIFY(!Control<QWidget>("Edit8")->isEnabled());
  QVERIFY(!Control<QWidget>("SpinEdit3")->isEnabled());
  QVERIFY(Control<QWidget>("Button3")->isEnabled());
  QVERIFY(Control<QWidget>("Edit1")->isEnabled());

  Click("Edit1");
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
  QVERIFY(List()->hasFocus());  // committing with nothing selected does nothing
  Click("Button4");
  QCOMPARE(FForm->FlowList().Count(), 0);

  Click("Button3");
  QCOMPARE(FForm->FlowList().Count(), 1);
  QCOMPARE(Line(0), DefaultLine);
  QCOMPARE(List()->itemIndex(), 0);
  QCOMPARE(Shown("Edit8"), QStringLiteral("New"));
  QVERIFY(Control<QWidget>("Edit8")->isEnabled());
  QCoreApplication::processEvents();  // an error would be shown from the event loop
  QVERIFY(FDialogs->Errors.isEmpty());
}

void TForm1Test::checkOnAnotherItemSelectsLoadsAndSetsEnabled() {
  SetFlows({"A,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000",
            "B,1,udp,10.0.0.3,1000,10.0.0.4,53,-60,0,0,1000"});
  TypeInto("Edit8", "A2");

  ClickCheckBox(1);
  QCOMPARE(List()->itemIndex(), 1);
  QCOMPARE(Shown("Edit8"), QStringLiteral("B"));
  QCOMPARE(Shown("Edit2"), QStringLiteral("10.0.0.3"));
  QVERIFY(!List()->checked(1));
  QVERIFY(!Flow(1).Enabled);
  QCOMPARE(Name(0), QStringLiteral("A2"));  // the focus arriving committed the flow selected before
  QVERIFY(Flow(0).Enabled);
  QVERIFY(List()->checked(0));

  QTest::keyClick(List(), Qt::Key_Space);  // toggles the selected item
  QVERIFY(Flow(1).Enabled);
  QVERIFY(List()->checked(1));

  QTest::keyClick(List(), Qt::Key_Up);  // the keyboard moves the selection and loads
  QCOMPARE(List()->itemIndex(), 0);
  QCOMPARE(Shown("Edit8"), QStringLiteral("A2"));
  QVERIFY(Flow(0).Enabled);
}

// A check mark is part of the setup: closing afterwards asks whether to save it.
void TForm1Test::checkMarkSetsModified() {
  QVERIFY(!FForm->Modified());
  ClickCheckBox(0);
  QVERIFY(!Flow(0).Enabled);
  QVERIFY(!List()->checked(0));
  QVERIFY(FForm->Modified());
  FDialogs->Answers << TDialogs::TAnswer::Cancel;
  Trigger("Exit1");
  QCOMPARE(FDialogs->Questions.size(), 1);
  QVERIFY(FForm->isVisible());

  QTest::keyClick(List(), Qt::Key_Space);
  QVERIFY(Flow(0).Enabled);
  QVERIFY(FForm->Modified());
}

void TForm1Test::errorInAHandlerIsShownAndLeavesTheLockFree() {
  SetFlows({"A", "B"});
  {
    // The list goes on showing a flow that is gone: loading it fails.
    TFlowListGuard lock(FForm->FlowList().Lock);
    FForm->FlowList().Delete(1);
  }
  ClickItem(1);
  QTRY_COMPARE(FDialogs->Errors.size(), 1);
  QCOMPARE(FDialogs->Errors[0].Caption, QStringLiteral("Vandrel"));
  QCOMPARE(FDialogs->Errors[0].Text, QStringLiteral("List index out of bounds (1)"));
  QVERIFY(testing::LockIsFree(FForm->FlowList().Lock));

  // The window goes on.
  FForm->RefreshFlowList();
  Click("Button3");
  QCOMPARE(FForm->FlowList().Count(), 2);
  QCOMPARE(List()->itemIndex(), 1);
  QVERIFY(testing::LockIsFree(FForm->FlowList().Lock));
  QCoreApplication::processEvents();
  QCOMPARE(FDialogs->Errors.size(), 1);
}

void TForm1Test::linkOpensTheWebAddress() {
  auto* link = Control<QLabel>("LinkLabel1");
  const QString notice = QString::fromUtf8(LegalNotice);
  // Without a web address the label shows the legal notice alone, and a click opens nothing.
  FForm->SetWebAddress(QString());
  QCOMPARE(link->text(), notice.toHtmlEscaped());
  QTest::mouseClick(link, Qt::LeftButton, {},
                    QPoint(link->sizeHint().width() - 4, link->height() / 2));
  QCoreApplication::processEvents();
  QVERIFY(FDialogs->OpenedUrls.isEmpty());

  // With one, the notice is followed by a link showing the address, its last word.
  const QString address = QStringLiteral("https://flows.test/vandrel?a=1&b=2");
  FForm->SetWebAddress(address);
  QTextDocument shown;
  shown.setHtml(link->text());
  QCOMPARE(shown.toPlainText(), notice + " " + address);
  QTest::mouseClick(link, Qt::LeftButton, {},
                    QPoint(link->sizeHint().width() - 4, link->height() / 2));
  QTRY_COMPARE(FDialogs->OpenedUrls, QList<QUrl>{QUrl(address)});
}

// The More fields field shows a flow's fields after the twelfth as its line holds them and
// writes what is typed back (commas between fields, or blanks before a NAME=; lower-cased as a
// line is read);
// a field the flow reader refuses is named, with the flow, below it as soon as it is typed.
void TForm1Test::moreFieldsAreEditedAndSayWhyTheyAreRefused() {
  const QString base = QStringLiteral("A,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
  SetFlows({base + QStringLiteral(",,in=3,vlan=100"),
            QStringLiteral("B,1,udp,10.0.0.3,1,10.0.0.4,2,-60,0,0,1")});
  auto* note = Control<TFittedLabel>("MoreFieldsNote");
  QCOMPARE(Shown("EditMore"), QStringLiteral("in=3,vlan=100"));
  QCOMPARE(note->fullText(), QString());
  QVERIFY(!note->isVisible());
  Commit();
  QCOMPARE(Line(0), base + QStringLiteral(",,in=3,vlan=100"));

  const struct {
    const char* typed;
    const char* line;  // what the flow line ends in after the 1000 bytes
    const char* note;  // a part of the note; none: no note
  } cases[] = {
      {"In=7  out=9,tos=184", ",,in=7,out=9,tos=184", nullptr},
      {"vlan=5000", ",,vlan=5000", "flow 1 \"A\": the field \"vlan=5000\" is out of range"},
      {"colour=red", ",,colour=red", "flow 1 \"A\": the field \"colour=red\" is unknown"},
      // A blank before a word without "=" belongs to the value.
      {"vlan=7 label=core  link,out=2", ",,vlan=7,label=core link,out=2",
       "the field \"label=core link\" is unknown"},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    TypeInto("EditMore", QString::fromLatin1(c.typed));
    if (c.note) {
      QVERIFY2(note->fullText().contains(QString::fromLatin1(c.note)),
               qPrintable(note->fullText()));
      QVERIFY(note->isVisible());
    } else {
      QCOMPARE(note->fullText(), QString());
    }
    Commit();
    QCOMPARE(Line(0), base + QString::fromLatin1(c.line));
    QVERIFY(FForm->Modified());
  }
  // The other flow's fields are its own.
  ClickItem(1);
  QCOMPARE(Shown("EditMore"), QString());
  QCOMPARE(note->fullText(), QString());
}

int RunFlowEditorTests(int argc, char** argv) {
  TForm1Test test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "flowsimmain_test.moc"
