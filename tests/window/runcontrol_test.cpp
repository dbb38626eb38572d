// Start, Stop and the statistics, with the window sending to a UDP receiver on the loopback
// address.
#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <deque>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include "engine/formats.h"
#include "support/loopbackreceiver.h"
#include "values/errors.h"
#include "values/hostlookup.h"
#include "support/wire.h"
#include "window/rateplot.h"
#include "windowfixture.h"

namespace vandrel {

namespace {

using testing::TLoopbackReceiver;
using testing::TReceivedDatagram;

// Every wait for the sender ends after this long.
constexpr int DeadlineMs = 5000;

const QString FlowA = QStringLiteral("A,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
const QString FlowB = QStringLiteral("B,1,udp,10.0.0.3,2000,10.0.0.4,53,-60,0,0,1000");

int RecordCount(const TReceivedDatagram& datagram) {
  if (datagram.Bytes.size() < 4) return -1;
  return testing::Be16(datagram.Bytes, 2);
}

int DestPort(const TReceivedDatagram& datagram, int record) {
  const std::size_t at = testing::RecordAt(static_cast<std::size_t>(record)) + testing::rfDstPort;
  if (datagram.Bytes.size() < at + 2) return -1;
  return testing::Be16(datagram.Bytes, at);
}

// The number a statistics line shows before Suffix; -1 when the line is not that.
qint64 Number(const QString& line, const QString& suffix) {
  static const QRegularExpression form(QStringLiteral("^(0|[1-9][0-9]*)(.*)$"));
  const QRegularExpressionMatch match = form.match(line);
  if (!match.hasMatch() || match.captured(2) != suffix) return -1;
  return match.captured(1).toLongLong();
}

const QString PacketsPerSecond = QStringLiteral(" packets/second");
const QString FlowsPerSecond = QStringLiteral(" flows/second");
const QString PacketsSend = QStringLiteral(" packets send");

// Datagrams as they arrive, with the totals a run's final lines must show.
struct TCollector {
  TLoopbackReceiver Receiver;
  qint64 Packets = 0;
  qint64 Records = 0;

  std::optional<TReceivedDatagram> Next() {
    std::optional<TReceivedDatagram> datagram = Receiver.Receive(DeadlineMs);
    if (datagram) Count(*datagram);
    return datagram;
  }
  // Receives until a datagram satisfies Wanted; none when the deadline passed first.
  std::optional<TReceivedDatagram> Until(
      const std::function<bool(const TReceivedDatagram&)>& Wanted) {
    QDeadlineTimer deadline(DeadlineMs);
    while (!deadline.hasExpired()) {
      std::optional<TReceivedDatagram> datagram =
          Receiver.Receive(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
      if (!datagram) break;
      Count(*datagram);
      if (Wanted(*datagram)) return datagram;
    }
    return std::nullopt;
  }
  // Everything queued; once the sender has ended, that is all it sent.
  void Drain() {
    for (const TReceivedDatagram& datagram : Receiver.Drain()) Count(datagram);
  }
  void Count(const TReceivedDatagram& datagram) {
    ++Packets;
    Records += RecordCount(datagram);
  }
};

}  // namespace

class TRunControlTest : public TWindowFixture {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void startCommitsSendsTicksAndStops();
  void theRunSendsThePickedFormat();
  void pickingAFormatShowsWhatStartRefuses();
  void typedMoreFieldsReachTheRecords();
  void startRefusesFlowsTheFormatCannotCarry();
  void startRefusesASpeedThatIsNoNumber();
  void startRefusesWhatWouldSendOtherThanShown();
  void startRefusesAnAddressOrPortTypedEmpty();
  void startWarnsAboutTheSetup();
  void startRunsTheFilesSamplingRate();
  void flowEditsReachTheRunningSender();
  void collectorSettingsWaitForTheNextStart();
  void stopPlotsTheLastIntervalAsARate();
  void startByKeyboardKeepsTheFocusOnTheButton();
  void failedRunSaysSoUntilTheNextStart_data();
  void failedRunSaysSoUntilTheNextStart();
  void closingWhileRunningStopsTheSender();
  void destroyingTheWindowWhileRunningStopsTheSender();

 private:
  void SetCollector(const TLoopbackReceiver& receiver, int milliseconds);
  // Runs a statistics tick by hand and notes what it took.
  void Tick();
  // Notes the lines of a tick that has just run.
  void NoteTick();

  QTimer* Timer() { return Control<QTimer>("Timer1"); }
  QLabel* Label(const char* name) { return Control<QLabel>(name); }
  TRatePlot* Plot() { return Control<TRatePlot>("RatePlot"); }

  qint64 FPacketsTaken = 0;  // the per-second lines of every tick, summed
  qint64 FFlowsTaken = 0;
  int FTicks = 0;
};

void TRunControlTest::init() {
  CreateForm();
  FPacketsTaken = 0;
  FFlowsTaken = 0;
  FTicks = 0;
  // Runs after the window's own handler of the tick.
  connect(Timer(), &QTimer::timeout, this, &TRunControlTest::NoteTick);
}

void TRunControlTest::cleanup() { DestroyForm(); }

void TRunControlTest::SetCollector(const TLoopbackReceiver& receiver, int milliseconds) {
  Control<QLineEdit>("Edit1")->setText(QStringLiteral("127.0.0.1"));
  Control<TSpinEdit>("sport")->setValue(receiver.Port());
  Control<TSpinEdit>("speed")->setValue(milliseconds);
  Control<TComboBox>("ComboBox2")->setItemIndex(0);
}

void TRunControlTest::Tick() {
  FForm->Timer1Timer();
  NoteTick();
}

void TRunControlTest::NoteTick() {
  const qint64 packets = Number(Label("Label9")->text(), PacketsPerSecond);
  const qint64 flows = Number(Label("Label10")->text(), FlowsPerSecond);
  QVERIFY2(packets >= 0, qPrintable(Label("Label9")->text()));
  QVERIFY2(flows >= 0, qPrintable(Label("Label10")->text()));
  FPacketsTaken += packets;
  FFlowsTaken += flows;
  ++FTicks;
}

// Start refuses flows the picked format cannot carry, in an error box that names the flow, and
// sends nothing.
void TRunControlTest::startRefusesFlowsTheFormatCannotCarry() {
  const struct {
    std::string flow;
    int format;
    const char* names;
  } cases[] = {
      {"six,1,UDP,2001:db8::1,1,2001:db8::2,2,-1,0,0,100", 0, "six"},
      {"mixed,1,UDP,10.0.0.1,1,2001:db8::2,2,-1,0,0,100", 1, "mixed"},
      {"vendor,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,e32473.1=u4:7", 1,
       "\"vendor\" has the enterprise element e32473.1"},
      // A record that no datagram of the size holds with the templates.
      {"big,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,e32473.1=s:" + std::string(2000, 'x'), 2,
       "too small for the templates of the flows' more fields in IPFIX"},
  };
  for (const auto& c : cases) {
    TCollector collector;
    SetFlows({QString::fromStdString(c.flow)});
    SetCollector(collector.Receiver, 5);
    Control<TComboBox>("ComboBox4")->setItemIndex(c.format);
    FDialogs->Errors.clear();
    Click("Button1");
    QCOMPARE(Shown("Button1"), QStringLiteral("Start"));
    QVERIFY(!FForm->Running());
    QVERIFY(!Timer()->isActive());
    QTRY_COMPARE(FDialogs->Errors.size(), 1);
    QVERIFY2(FDialogs->Errors[0].Text.contains(QString::fromLatin1(c.names)),
             qPrintable(FDialogs->Errors[0].Text));
    QVERIFY(!collector.Receiver.Receive(200));
  }
}

// Text that reads as no number would run without a wait between packets: Start refuses it.
void TRunControlTest::startRefusesASpeedThatIsNoNumber() {
  for (const QString& speed : {QStringLiteral(""), QStringLiteral("-"), QStringLiteral("1.5")}) {
    TCollector collector;
    SetFlows({FlowA});
    SetCollector(collector.Receiver, 5);
    TypeInto("speed", speed);
    FDialogs->Errors.clear();
    Click("Button1");
    QVERIFY(!FForm->Running());
    QCOMPARE(Shown("Button1"), QStringLiteral("Start"));
    QTRY_COMPARE(FDialogs->Errors.size(), 1);
    QCOMPARE(FDialogs->Errors[0].Text,
             QStringLiteral("The speed \"%1\" is no whole number.").arg(speed));
    QVERIFY(!collector.Receiver.Receive(200));
  }

  // A negative speed has no wait and would flood: refused as well.
  TCollector collector;
  SetFlows({FlowA});
  SetCollector(collector.Receiver, 5);
  TypeInto("speed", "-1");
  FDialogs->Errors.clear();
  Click("Button1");
  QVERIFY(!FForm->Running());
  QTRY_COMPARE(FDialogs->Errors.size(), 1);
  QCOMPARE(FDialogs->Errors[0].Text, QStringLiteral("The speed -1 is negative: give 0 or more."));
  QVERIFY(!collector.Receiver.Receive(200));
}

// An address field typed empty, or holding a comment alone, holds no address, and a port field
// so typed would send port 0 while it shows none: Start names the flow and the field rather than
// sending what the value held before. A port typed 0 is a port and runs.
void TRunControlTest::startRefusesAnAddressOrPortTypedEmpty() {
  const struct {
    const char* field;
    const char* typed;
    const char* names;
  } cases[] = {
      {"Edit2", "", "flow 1 \"A\": the source address"},
      {"Edit3", "", "flow 1 \"A\": the destination address"},
      {"Edit2", " ;resolver", "flow 1 \"A\": the source address"},
      {"Edit4", "", "flow 1 \"A\": the source port is empty"},
      {"Edit5", " ;dns", "flow 1 \"A\": the destination port is empty"},
  };
  for (const auto& c : cases) {
    TCollector collector;
    SetFlows({FlowA});
    SetCollector(collector.Receiver, 5);
    TypeInto(c.field, QString::fromLatin1(c.typed));
    FDialogs->Errors.clear();
    Click("Button1");
    QVERIFY2(!FForm->Running(), c.field);
    QTRY_COMPARE(FDialogs->Errors.size(), 1);
    QVERIFY2(FDialogs->Errors[0].Text.contains(QString::fromLatin1(c.names)),
             qPrintable(FDialogs->Errors[0].Text));
    QVERIFY(!collector.Receiver.Receive(200));
  }

  TCollector collector;
  SetFlows({FlowA});
  SetCollector(collector.Receiver, 5);
  TypeInto("Edit5", QStringLiteral("0"));
  FDialogs->Errors.clear();
  Click("Button1");
  QVERIFY(FForm->Running());
  const std::optional<TReceivedDatagram> datagram = collector.Next();
  QVERIFY(datagram);
  QCOMPARE(DestPort(*datagram, 0), 0);
  Click("Button1");
  QVERIFY(FDialogs->Errors.isEmpty());
}

// Start refuses a setup that would send elsewhere, or other values, than it shows: no collector,
// a port that is no port, an enabled flow whose address, port or size prints other than it sends.
// The error box names the problem; nothing is sent. A disabled flow is not looked at.
void TRunControlTest::startRefusesWhatWouldSendOtherThanShown() {
  const QString good = FlowA;
  const struct {
    const char* label;
    QString collector;
    int port;  // 0: the receiver's
    QStringList flows;
    const char* names;  // a text of the error box
  } cases[] = {
      {"no collector", "", 0, {good}, "names no collector"},
      {"blank collector", "  ", 0, {good}, "names no collector"},
      {"port 0", "127.0.0.1", -1, {good}, "The collector port 0"},
      {"unreadable address", "127.0.0.1", 0,
       {good, "bad,1,UDP,192.168.5.300,1,10.0.0.2,2,-1,0,0,100"},
       "flow 2 \"bad\": the source address"},
      {"three numbers", "127.0.0.1", 0, {"short,1,UDP,10.0.0.1,1,1.2.3,2,-1,0,0,100"},
       "flow 1 \"short\": the destination address"},
      {"port above 65535", "127.0.0.1", 0, {"big,1,UDP,10.0.0.1,99999,10.0.0.2,2,-1,0,0,100"},
       "the source port 99999"},
      {"port range above 65535", "127.0.0.1", 0,
       {"range,1,UDP,10.0.0.1,1,10.0.0.2,60000-70000,-1,0,0,100"}, "the destination port"},
      {"size any", "127.0.0.1", 0, {"any,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,any"}, "size"},
      {"more field out of range", "127.0.0.1", 0,
       {"vl,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,vlan=5000"},
       "flow 1 \"vl\": the field \"vlan=5000\""},
  };
  for (const auto& c : cases) {
    TCollector collector;
    SetFlows(c.flows);
    SetCollector(collector.Receiver, 5);
    Control<QLineEdit>("Edit1")->setText(c.collector);
    if (c.port < 0) Control<TSpinEdit>("sport")->setValue(0);
    FDialogs->Errors.clear();
    Click("Button1");
    QVERIFY2(!FForm->Running(), c.label);
    QCOMPARE(Shown("Button1"), QStringLiteral("Start"));
    QTRY_COMPARE(FDialogs->Errors.size(), 1);
    QVERIFY2(FDialogs->Errors[0].Text.contains(QString::fromLatin1(c.names)),
             qPrintable(QString::fromLatin1(c.label) + ": " + FDialogs->Errors[0].Text));
    QVERIFY2(!collector.Receiver.Receive(200), c.label);
  }

  // The same flows disabled run.
  TCollector collector;
  SetFlows({good, "off,0,UDP,192.168.5.300,99999,1.2.3,2,-1,0,0,any"});
  SetCollector(collector.Receiver, 5);
  FDialogs->Errors.clear();
  Click("Button1");
  QVERIFY(FForm->Running());
  QVERIFY(collector.Receiver.Receive(DeadlineMs));
  Click("Button1");
  QVERIFY(!FForm->Running());
  QCOMPARE(FDialogs->Errors.size(), 0);
}

// The sampling rate has no control: Start runs the rate the opened file holds, and refuses one
// that is no rate (0, negative, above 2^32 - 1) with an error box naming the key and its value.
void TRunControlTest::startRunsTheFilesSamplingRate() {
  QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("rate.vdx"));
  const struct {
    const char* Label;
    QByteArray Key;
    quint32 Rate;          // what the flow samples carry
    const char* Refusal;   // a text of the error box; none: the run starts
  } cases[] = {
      {"no key", "", 1000, nullptr},
      {"rate 64", "samplingrate=64\r\n", 64, nullptr},
      {"rate 0", "samplingrate=0\r\n", 0, "samplingrate 0 is no sampling rate"},
      {"negative", "samplingrate=-3\r\n", 0, "samplingrate -3 is no sampling rate"},
      {"above 2^32 - 1", "samplingrate=4294967296\r\n", 0,
       "samplingrate 4294967296 is no sampling rate"},
  };
  for (const auto& c : cases) {
    TCollector collector;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[system]\r\ncollector=127.0.0.1\r\ncollectorport=1\r\nspeed=20\r\n"
               "speedmode=0\r\nversion=105\r\n" + c.Key + "\r\n[flows]\r\n" +
               FlowA.toLatin1() + "\r\n");
    file.close();
    FDialogs->Answers = {TDialogs::TAnswer::No};  // the collector set before is not saved
    FDialogs->NextOpenFile = path;
    Trigger("Load1");
    QCOMPARE(FForm->FileName(), path);
    SetCollector(collector.Receiver, 20);
    FDialogs->Errors.clear();
    Click("Button1");
    if (c.Refusal != nullptr) {
      QVERIFY2(!FForm->Running(), c.Label);
      QTRY_COMPARE(FDialogs->Errors.size(), 1);
      QVERIFY2(FDialogs->Errors[0].Text.contains(QString::fromLatin1(c.Refusal)),
               qPrintable(QString::fromLatin1(c.Label) + ": " + FDialogs->Errors[0].Text));
      QVERIFY2(!collector.Receiver.Receive(200), c.Label);
      continue;
    }
    QVERIFY2(FForm->Running(), c.Label);
    const std::optional<TReceivedDatagram> datagram = collector.Receiver.Receive(DeadlineMs);
    QVERIFY2(datagram, c.Label);
    // The first flow sample's rate: after the header (IPv4 agent, 28 octets), the sample's
    // format and length, its sequence and source ID.
    QVERIFY2(datagram->Bytes.size() >= 48, c.Label);
    QCOMPARE(testing::Be32(datagram->Bytes, 28 + 8 + 8), c.Rate);
    Click("Button1");
    QVERIFY(!FForm->Running());
  }
}

// Start shows the setup's warnings, worded as vandrel-send's, in the statistics' failure line;
// the run goes ahead.
void TRunControlTest::startWarnsAboutTheSetup() {
  SetHostLookupForTesting([](const std::string& name) -> std::string {
    if (name.ends_with(".invalid")) throw ESocketError("Cannot resolve host \"" + name + "\".");
    return "127.0.0.1";
  });
  const auto restore = qScopeGuard([] { SetHostLookupForTesting(nullptr); });
  QTemporaryDir folder;
  const QString empty = folder.filePath(QStringLiteral("empty.vdx"));
  QFile(empty).open(QIODevice::WriteOnly);
  QStringList many;
  for (int i = 0; i < 31; ++i) many << FlowA;

  const struct {
    const char* Label;
    QString Open;  // a file to open first
    QStringList Flows;
    int Format;
    QStringList Warnings;
  } cases[] = {
      {"a clean setup", {}, {FlowA, FlowB}, 0, {}},
      {"a host name that cannot be resolved",
       {},
       {FlowA, QStringLiteral("Named,1,udp,known.example,1,no-such-host.invalid,2,-1,0,0,99")},
       0,
       {"Warning: flow 2 \"Named\": the destination host name \"no-such-host.invalid\" cannot "
        "be resolved; its records carry 10.0.0.2"}},
      {"no enabled flow",
       {},
       {QStringLiteral("Off,0,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,99")},
       0,
       {"Warning: no enabled flow: the packets carry no flow records"}},
      {"31 flows in v5",
       {},
       many,
       0,
       {"Warning: 31 enabled flows in NetFlow v5: nfcapd and nfacctd drop a v5 packet of more "
        "than 30 records whole; NetFlow v9 and IPFIX split the records over datagrams (Format "
        "NetFlow v9 or IPFIX)"}},
      {"31 flows in v9", {}, many, 1, {}},
      {"a file without sections",
       empty,
       {},
       0,
       {"Warning: \"" + empty +
            "\" has no [system] and no [flows] section: it runs with the fallback settings and "
            "no flows",
        "Warning: no enabled flow: the packets carry no flow records"}},
  };
  for (const auto& c : cases) {
    TCollector collector;
    if (c.Open.isEmpty()) {
      SetFlows(c.Flows);
    } else {
      // The collector set before is not saved; the file is opened although it is no setup.
      FDialogs->Answers = {TDialogs::TAnswer::No, TDialogs::TAnswer::Yes};
      FDialogs->NextOpenFile = c.Open;
      Trigger("Load1");
      QCOMPARE(FForm->FileName(), c.Open);
      FDialogs->Answers.clear();
    }
    SetCollector(collector.Receiver, 20);
    Control<TComboBox>("ComboBox4")->setItemIndex(c.Format);
    Click("Button1");
    QVERIFY2(FForm->Running(), c.Label);
    QCOMPARE(Label("LabelFailure")->toolTip(), c.Warnings.join(QLatin1Char('\n')));
    QVERIFY(collector.Next());
    Click("Button1");
    QVERIFY(!FForm->Running());
  }
  QCoreApplication::processEvents();
  QVERIFY(FDialogs->Errors.isEmpty());
}

// The Format list offers every format of the engine's table in its order; the one picked is the
// format of the run, and the run's line names it.
void TRunControlTest::theRunSendsThePickedFormat() {
  auto* format = Control<TComboBox>("ComboBox4");
  QStringList listed;
  std::vector<const TFormatInfo*> formats;
  for (const TFormatInfo& f : ExportFormats()) {
    if (!f.Listed) continue;
    listed << QString::fromLatin1(f.Name.data(), static_cast<qsizetype>(f.Name.size()));
    formats.push_back(&f);
  }
  QStringList items;
  for (int i = 0; i < format->count(); ++i) items << format->itemText(i);
  QCOMPARE(items, listed);
  QVERIFY(items.contains(QStringLiteral("sFlow v5")));

  for (std::size_t index = 0; index < formats.size(); ++index) {
    const TFormatInfo& f = *formats[index];
    TCollector collector;
    SetFlows({FlowA, FlowB});
    SetCollector(collector.Receiver, 5);
    format->setItemIndex(static_cast<int>(index));
    Click("Button1");
    const std::optional<TReceivedDatagram> first = collector.Next();
    QVERIFY(first);
    // sFlow's version is a 32-bit field, the others' a 16-bit one.
    const std::size_t at = f.Format == efSflow ? 2 : 0;
    QVERIFY(first->Bytes.size() >= at + 2);
    QCOMPARE(testing::Be16(first->Bytes, at), int(f.HeaderVersion));
    QCOMPARE(Control<TFittedLabel>("LabelTarget")->fullText(),
             QStringLiteral("to 127.0.0.1:%1, %2")
                 .arg(collector.Receiver.Port())
                 .arg(listed[index]));
    Click("Button1");
    QVERIFY(!FForm->Running());
  }
  QVERIFY(FDialogs->Errors.isEmpty());
}

// Interfaces typed into More fields reach the run's records (a NetFlow v5 record's input and
// output interface, octets 12 and 14).
void TRunControlTest::typedMoreFieldsReachTheRecords() {
  TCollector collector;
  SetFlows({FlowA});
  SetCollector(collector.Receiver, 5);
  TypeInto("EditMore", QStringLiteral("in=7 out=9"));
  Click("Button1");
  QVERIFY(FForm->Running());
  const std::optional<TReceivedDatagram> datagram = collector.Next();
  QVERIFY(datagram);
  QVERIFY(datagram->Bytes.size() >= testing::RecordAt(0) + 16);
  QCOMPARE(testing::Be16(datagram->Bytes, testing::RecordAt(0) + 12), 7);
  QCOMPARE(testing::Be16(datagram->Bytes, testing::RecordAt(0) + 14), 9);
  Click("Button1");
  QVERIFY(FDialogs->Errors.isEmpty());
}

// Picking a format that cannot carry the flows says so at once, before any Start; picking one
// that can takes the note away.
void TRunControlTest::pickingAFormatShowsWhatStartRefuses() {
  SetFlows({QStringLiteral("six,1,udp,2001:db8::1,1,2001:db8::2,2,-60,0,0,100")});
  auto* format = Control<TComboBox>("ComboBox4");
  auto* failure = Control<TFittedLabel>("LabelFailure");
  format->setItemIndex(1);
  format->setFocus();
  QTest::keyClick(format, Qt::Key_Up);  // NetFlow v5
  QCOMPARE(format->itemIndex(), 0);
  QCOMPARE(failure->fullText(),
           QStringLiteral("Start refuses this setup: The flow \"six\" has IPv6 addresses, which "
                          "NetFlow v5 cannot carry: choose NetFlow v9 or IPFIX."));
  QTest::keyClick(format, Qt::Key_Down);  // NetFlow v9
  QCOMPARE(format->itemIndex(), 1);
  QCOMPARE(failure->fullText(), QString());
}

void TRunControlTest::startCommitsSendsTicksAndStops() {
  TCollector collector;
  SetFlows({FlowA, FlowB});
  SetCollector(collector.Receiver, 20);
  TypeInto("Edit5", "8080");  // not committed yet

  Click("Button1");
  QCOMPARE(Shown("Button1"), QStringLiteral("Stop"));
  QVERIFY(Control<QPushButton>("Button1")->isEnabled());
  QVERIFY(FForm->Running());
  QVERIFY(Timer()->isActive());
  QCOMPARE(Line(0), QStringLiteral("A,1,TCP,10.0.0.1,1000,10.0.0.2,8080,-60,0,0,1000"));

  const std::optional<TReceivedDatagram> first = collector.Next();
  QVERIFY(first);
  QCOMPARE(first->FromAddress, std::string("127.0.0.1"));
  QCOMPARE(RecordCount(*first), 2);
  QCOMPARE(DestPort(*first, 0), 8080);
  QCOMPARE(DestPort(*first, 1), 53);

  // The timer ticks by itself once a second.
  QTRY_VERIFY_WITH_TIMEOUT(FTicks > 0, DeadlineMs);
  while (collector.Packets < 10) QVERIFY(collector.Next());
  Tick();
  // The sender counts a packet before it sends it.
  QVERIFY(Number(Label("Label8")->text(), PacketsSend) >= collector.Packets);

  Click("Button1");
  QCOMPARE(Shown("Button1"), QStringLiteral("Start"));
  QVERIFY(Control<QPushButton>("Button1")->isEnabled());
  QVERIFY(!FForm->Running());
  QVERIFY(!Timer()->isActive());
  collector.Drain();

  // Stop showed the final total. The ticks before it took packets and records once each, and
  // no more than were sent.
  QCOMPARE(Label("Label8")->text(), QString::number(collector.Packets) + PacketsSend);
  QVERIFY(FPacketsTaken <= collector.Packets);
  QVERIFY(FFlowsTaken <= collector.Records);
  QCOMPARE(collector.Records, 2 * collector.Packets);

  // The plot got the packets of every tick, and keeps them; Stop's shorter last interval follows
  // as a rate, which the per-second line shows too (stopPlotsTheLastIntervalAsARate).
  const std::deque<std::int64_t>& plotted = Plot()->Values();
  QVERIFY(static_cast<int>(plotted.size()) == FTicks ||
          static_cast<int>(plotted.size()) == FTicks + 1);
  QCOMPARE(std::accumulate(plotted.begin(), plotted.begin() + FTicks, qint64{0}), FPacketsTaken);
  if (static_cast<int>(plotted.size()) == FTicks + 1) {
    QCOMPARE(Number(Label("Label9")->text(), PacketsPerSecond), qint64{plotted.back()});
  }
  QVERIFY2(Label("LabelFailure")->text().isEmpty(), qPrintable(Label("LabelFailure")->toolTip()));
  QCoreApplication::processEvents();
  QVERIFY(FDialogs->Errors.isEmpty());
}

void TRunControlTest::flowEditsReachTheRunningSender() {
  TCollector collector;
  SetFlows({FlowA, FlowB});
  SetCollector(collector.Receiver, 10);
  Click("Button1");
  QVERIFY(collector.Until([](const TReceivedDatagram& d) { return RecordCount(d) == 2; }));

  const auto fromNowOn = [&collector](const std::function<bool(const TReceivedDatagram&)>& wanted) {
    if (!collector.Until(wanted)) return false;
    for (int k = 0; k < 3; ++k) {
      const std::optional<TReceivedDatagram> next = collector.Next();
      if (!next || !wanted(*next)) return false;
    }
    return true;
  };

  ClickCheckBox(1);  // disable B
  QVERIFY(fromNowOn(
      [](const TReceivedDatagram& d) { return RecordCount(d) == 1 && DestPort(d, 0) == 80; }));

  ClickItem(0);
  TypeInto("Edit5", "9999");
  Commit();
  QVERIFY(fromNowOn([](const TReceivedDatagram& d) { return DestPort(d, 0) == 9999; }));

  Click("Button3");  // Add: a flow with the defaults, enabled
  QVERIFY(fromNowOn([](const TReceivedDatagram& d) {
    return RecordCount(d) == 2 && DestPort(d, 0) == 9999 && DestPort(d, 1) == 80;
  }));

  Click("Button4");  // Delete the new flow
  QVERIFY(fromNowOn([](const TReceivedDatagram& d) { return RecordCount(d) == 1; }));

  Click("Button1");
  QVERIFY(!FForm->Running());
}

void TRunControlTest::collectorSettingsWaitForTheNextStart() {
  TCollector first;
  TCollector second;
  SetCollector(first.Receiver, 10);
  auto* target = Control<TFittedLabel>("LabelTarget");
  QVERIFY(!target->isVisible());
  Click("Button1");
  QVERIFY(first.Next());
  // The statistics say where the packets go.
  const QString firstTarget = QStringLiteral("to 127.0.0.1:%1, NetFlow v5").arg(first.Receiver.Port());
  QCOMPARE(target->fullText(), firstTarget);
  QVERIFY(target->isVisible());

  Control<TSpinEdit>("sport")->setValue(second.Receiver.Port());
  Control<TSpinEdit>("speed")->setValue(30);
  QVERIFY(FForm->Modified());
  // and that the edits wait.
  QCOMPARE(target->fullText(),
           firstTarget + QStringLiteral(" (collector changes apply at the next Start)"));
  for (int k = 0; k < 3; ++k) QVERIFY(first.Next());
  Tick();

  Click("Button1");
  first.Drain();
  second.Drain();
  QCOMPARE(second.Packets, 0);
  const QString finalLine = Label("Label8")->text();
  QCOMPARE(finalLine, QString::number(first.Packets) + PacketsSend);
  QVERIFY(Plot()->Values().size() == std::size_t(FTicks) ||
          Plot()->Values().size() == std::size_t(FTicks) + 1);
  QVERIFY(!target->isVisible());

  // A new run shows the last run's lines until its first tick, with the plot cleared.
  Click("Button1");
  QCOMPARE(Label("Label8")->text(), finalLine);
  QVERIFY(Plot()->Values().empty());
  QCOMPARE(target->fullText(),
           QStringLiteral("to 127.0.0.1:%1, NetFlow v5").arg(second.Receiver.Port()));
  QVERIFY(second.Next());

  Click("Button1");
  first.Drain();
  second.Drain();
  QCOMPARE(first.Packets, Number(finalLine, PacketsSend));
  // The new sender counted from 0.
  QCOMPARE(Label("Label8")->text(), QString::number(second.Packets) + PacketsSend);
}

// Stop's last interval is shorter than a second: the plot shows its packets as a rate per
// second, so that stopping draws no false dip, or leaves it out when it is too short to tell.
// Stop's last interval, shorter than a second, is shown as a rate per second, in the plot and
// in the per-second lines alike; one too short to tell a rate leaves the last whole second's.
void TRunControlTest::stopPlotsTheLastIntervalAsARate() {
  TCollector collector;
  SetCollector(collector.Receiver, 5);
  Click("Button1");
  QVERIFY(collector.Next());
  Tick();
  const QString wholeSecond = Label("Label9")->text();
  QElapsedTimer interval;
  interval.start();
  Click("Button1");
  if (interval.elapsed() < TRatePlot::ShortestPartialMs) {
    QCOMPARE(Plot()->Values().size(), std::size_t(FTicks));
    QCOMPARE(Label("Label9")->text(), wholeSecond);
  }

  Click("Button1");
  QVERIFY(collector.Next());
  Tick();
  interval.restart();
  const qint64 atTick = Number(Label("Label8")->text(), PacketsSend);
  const std::size_t ticked = Plot()->Values().size();
  while (interval.elapsed() < 500) QVERIFY(collector.Next());
  const qint64 before = interval.elapsed();
  Click("Button1");
  const qint64 after = interval.elapsed();
  const qint64 counted = Number(Label("Label8")->text(), PacketsSend) - atTick;
  QVERIFY(counted > 0);
  QCOMPARE(Plot()->Values().size(), ticked + 1);
  // The window's interval began before this test's and ended within it.
  const std::int64_t rate = Plot()->Values().back();
  QCOMPARE(Number(Label("Label9")->text(), PacketsPerSecond), qint64{rate});
  QVERIFY2(rate >= counted * 1000 / after - 1 && rate <= counted * 1000 / before + 1,
           qPrintable(QStringLiteral("%1 packets in %2 to %3 ms plotted as %4/s")
                          .arg(counted).arg(before).arg(after).arg(rate)));
}

// Start and Stop by the keyboard leave the focus on the button: the Speed field next to it
// neither takes the focus nor has its text selected for the next key to replace.
void TRunControlTest::startByKeyboardKeepsTheFocusOnTheButton() {
  TCollector collector;
  SetCollector(collector.Receiver, 10);
  auto* button = Control<QPushButton>("Button1");
  auto* speedText = Control<TSpinEdit>("speed")->findChild<QLineEdit*>();
  button->setFocus(Qt::TabFocusReason);
  QVERIFY(button->hasFocus());

  for (const bool running : {true, false}) {
    QTest::keyClick(button, Qt::Key_Space);
    QCOMPARE(FForm->Running(), running);
    QCOMPARE(QApplication::focusWidget(), button);
    QVERIFY(!speedText->hasSelectedText());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_7);
    QCOMPARE(Shown("speed"), QStringLiteral("10"));
    if (running) QVERIFY(collector.Next());
  }
}

void TRunControlTest::failedRunSaysSoUntilTheNextStart_data() {
  QTest::addColumn<QString>("host");
  QTest::addColumn<bool>("whole");  // the message fits in the group without elision

  QTest::newRow("short") << "nothing.invalid" << true;
  QTest::newRow("long, one word") << QString(80, QLatin1Char('x')) + ".invalid" << true;
  QTest::newRow("longer than a host name may be")
      << QString(40, QLatin1Char('y')) + "." + QString(300, QLatin1Char('z')) + ".invalid" << false;
}

void TRunControlTest::failedRunSaysSoUntilTheNextStart() {
  QFETCH(QString, host);
  QFETCH(bool, whole);

  TCollector collector;
  SetCollector(collector.Receiver, 10);
  Control<QLineEdit>("Edit1")->setText(host);
  QLabel* failure = Label("LabelFailure");
  Click("Button1");
  const QRect plotPlace = Plot()->geometry();
  const QSize windowSize = FForm->size();

  const auto shown = [this, failure] {
    Tick();
    return !failure->text().isEmpty();
  };
  QTRY_VERIFY_WITH_TIMEOUT(shown(), DeadlineMs);
  const QString message = failure->toolTip();
  QVERIFY2(message.startsWith(QStringLiteral("Sending stopped: Cannot resolve ")),
           qPrintable(message));
  // A name longer than a message quotes is named by its start.
  QVERIFY2(message.contains(whole ? host : host.left(40)), qPrintable(message));
  // The run goes on as far as the window is concerned.
  QCOMPARE(Shown("Button1"), QStringLiteral("Stop"));
  QVERIFY(FForm->Running());
  QCoreApplication::processEvents();
  QVERIFY(FDialogs->Errors.isEmpty());

  // The line shows all of the message, or as much as the group holds, and nothing clipped.
  const QStringList lines = failure->text().split(QLatin1Char('\n'));
  QString shownText = failure->text();
  shownText.remove(QRegularExpression(QStringLiteral("\\s")));
  QString wholeText = message;
  wholeText.remove(QRegularExpression(QStringLiteral("\\s")));
  if (whole) {
    QCOMPARE(shownText, wholeText);
  } else {
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
  }
  for (const QString& line : lines) {
    QVERIFY2(failure->fontMetrics().horizontalAdvance(line) <= failure->width(), qPrintable(line));
  }
  QVERIFY(failure->sizeHint().height() <= failure->height());
  const QRect room = Control<QGroupBox>("GroupBox3")->contentsRect();
  QVERIFY(room.contains(failure->geometry()));
  // The line has room of its own: the plot stays, smaller, and the window keeps its size.
  QVERIFY(Plot()->isVisible());
  QVERIFY(room.contains(Plot()->geometry()));
  QVERIFY(!Plot()->geometry().intersects(failure->geometry()));
  QVERIFY(Plot()->height() >= Plot()->minimumSizeHint().height());
  QCOMPARE(FForm->size(), windowSize);
  QVERIFY(failure->geometry().bottom() > Label("Label8")->geometry().bottom());

  // Stop ends the run as usual and leaves the line.
  Click("Button1");
  QCOMPARE(Shown("Button1"), QStringLiteral("Start"));
  QCOMPARE(failure->toolTip(), message);

  // The next Start clears it and gives the plot its place back.
  Control<QLineEdit>("Edit1")->setText(QStringLiteral("127.0.0.1"));
  Click("Button1");
  QVERIFY(failure->text().isEmpty());
  QVERIFY(Plot()->isVisible());
  QCOMPARE(Plot()->geometry(), plotPlace);
  QVERIFY(collector.Next());
  Tick();
  QVERIFY(failure->text().isEmpty());
  Click("Button1");
}

void TRunControlTest::closingWhileRunningStopsTheSender() {
  TCollector collector;
  SetCollector(collector.Receiver, 10);
  Click("Button1");
  QVERIFY(collector.Next());
  QVERIFY(FForm->Modified());

  FDialogs->Answers = {TDialogs::TAnswer::Cancel, TDialogs::TAnswer::No};
  QVERIFY(!FForm->close());
  QVERIFY(FForm->isVisible());
  QVERIFY(FForm->Running());
  QVERIFY(collector.Next());

  QVERIFY(FForm->close());
  QVERIFY(!FForm->isVisible());
  QVERIFY(!FForm->Running());
  QCOMPARE(FDialogs->Questions.size(), 2);
  collector.Drain();
  QCOMPARE(Label("Label8")->text(), QString::number(collector.Packets) + PacketsSend);
}

void TRunControlTest::destroyingTheWindowWhileRunningStopsTheSender() {
  TCollector collector;
  SetCollector(collector.Receiver, 10);
  Click("Button1");
  QVERIFY(collector.Next());
  // The sender borrows the window's flows: it must have ended before they go.
  DestroyForm();
  collector.Drain();
}

int RunRunControlTests(int argc, char** argv) {
  TRunControlTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "runcontrol_test.moc"
