#include "window/flowsimmain.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QProcess>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeySequence>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <vector>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "window/controls.h"
#include "values/errors.h"
#include "values/randomsource.h"
#include "values/textutil.h"
#include "window/rateplot.h"
#include "flows/setupcheck.h"
#include "flows/simfile.h"
#include "engine/senderrun.h"
#include "ui_flowsimmain.h"
#include "vandrelconfig.h"
#include "vandrelversion.h"

namespace vandrel {

namespace {

const QString FileFilter = QStringLiteral("Netflow Simulation (*.vdx)");
const QString FileSuffix = QStringLiteral("vdx");
// The export format of each item of the Format drop-down, as the file stores it: the formats the
// table lists, in its order.
const std::vector<std::int32_t> FormatVersions = [] {
  std::vector<std::int32_t> versions;
  for (const TFormatInfo& format : ExportFormats()) {
    if (format.Listed) versions.push_back(format.FileVersion);
  }
  return versions;
}();

// SetSettingsFile's file; empty for the user's settings.
QString SettingsFileName;  // NOLINT: set once before any window, read on the window's thread

const QString RecentFilesKey = QStringLiteral("recentFiles");
const QString GeometryKey = QStringLiteral("geometry");

// How Start's refusals name the sFlow sampling rate.
constexpr char SamplingRateName[] = "The Exporter dialog's sFlow rate, the file's samplingrate";

// The file name as the system's file calls take it.
std::string NativeName(const QString& FileName) {
  return QFile::encodeName(FileName).toStdString();
}

// ICMPv6 has no name of its own in a flow's protocol, which prints it as its number.
const QString Icmp6Name = QStringLiteral("ICMPv6");
const QString Icmp6Number = QStringLiteral("58");

// The Protocol box's text for a flow's protocol text, and the protocol text for the box's.
QString ProtocolShown(const QString& Text) { return Text == Icmp6Number ? Icmp6Name : Text; }
QString ProtocolTaken(const QString& Shown) {
  const QString text = Shown.trimmed();
  return text.compare(Icmp6Name, Qt::CaseInsensitive) == 0 ? Icmp6Number : text.toLower();
}

// The widest text each statistics line shows, so that a long run never widens the window.
const char* const WidestPacketsLine = "2147483647 packets/second";
const char* const WidestFlowsLine = "2147483647 flows/second";
const char* const WidestSentLine = "2147483647 packets send";

// The file name in the close question is elided in the middle beyond this many average
// characters, so that the question stays one line of a box of sensible width.
constexpr int QuestionNameChars = 48;

// The keys of a standard command where the platform has them, the given ones where it has none.
QList<QKeySequence> StandardKeys(QKeySequence::StandardKey Key, const QKeySequence& Fallback) {
  const QList<QKeySequence> keys = QKeySequence::keyBindings(Key);
  return keys.isEmpty() ? QList<QKeySequence>{Fallback} : keys;
}

// Disabling the focused Start/Stop button would hand the focus to the next field, the Speed
// field, with its text selected for overtyping: the button gives the focus up for the time it
// is disabled and takes it back after.
class TKeepFocus {
 public:
  explicit TKeepFocus(QWidget& Widget)
      : FWidget(Widget), FHeld(Widget.window()->focusWidget() == &Widget) {
    if (FHeld) FWidget.clearFocus();
  }
  ~TKeepFocus() {
    if (FHeld && FWidget.isEnabled()) FWidget.setFocus(Qt::OtherFocusReason);
  }
  TKeepFocus(const TKeepFocus&) = delete;
  TKeepFocus& operator=(const TKeepFocus&) = delete;

 private:
  QWidget& FWidget;
  const bool FHeld;
};

}  // namespace

QString FileArgument(const QStringList& Arguments) {
  bool options = true;
  for (const QString& argument : Arguments) {
    if (options && argument == QLatin1String("--")) {
      options = false;
    } else if (!options || !argument.startsWith(QLatin1Char('-'))) {
      return argument;
    }
  }
  return {};
}

TForm1::TForm1(std::unique_ptr<TDialogs> dialogs, QWidget* parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui::TForm1>()),
      FDialogs(dialogs ? std::move(dialogs) : std::make_unique<TQtDialogs>()) {
  ui->setupUi(this);
  setAcceptDrops(true);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);

  new TFieldValidator(TFieldValidator::TField::Text, ui->Edit1);
  // Shown while the field is empty, as after opening a file that names no collector.
  ui->Edit1->setPlaceholderText(QStringLiteral("no collector: type its host name or address"));
  new TFieldValidator(TFieldValidator::TField::FlowName, ui->Edit8);
  for (QLineEdit* edit : {ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit7}) {
    new TFieldValidator(TFieldValidator::TField::FlowValue, edit);
  }
  // The more fields are separated by commas, which the field therefore takes.
  new TFieldValidator(TFieldValidator::TField::Text, ui->EditMore);

  SetWebAddress(QString::fromUtf8(WebAddress));

  // A failure is shown in the error colour.
  QPalette failure = ui->LabelFailure->palette();
  failure.setColor(QPalette::WindowText, QColor(0xc0, 0x10, 0x10));
  ui->LabelFailure->setPalette(failure);

  // The Format list offers the table's formats in its order, so that a format added there is
  // offered here too.
  for (const TFormatInfo& format : ExportFormats()) {
    if (format.Listed) {
      ui->ComboBox4->addItem(QString::fromLatin1(format.Name.data(),
                                                 static_cast<qsizetype>(format.Name.size())));
    }
  }
  ui->ComboBox4->setItemIndex(0);

  // The Protocol box lists the usual protocols and takes any other by its number or name.
  ui->ComboBox3->addItem(Icmp6Name);
  ui->ComboBox3->setEditable(true);
  ui->ComboBox3->setInsertPolicy(QComboBox::NoInsert);
  ui->ComboBox3->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[A-Za-z0-9 -]{0,20}")), ui->ComboBox3));

  // A path dropped on an edit field opens the file instead of being pasted.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->installEventFilter(this);

  SetShortcuts();
  ShowRecentFiles();
  ui->Undo1->setEnabled(false);
  FitMinimumSize();
  ConnectEvents();
  ui->FlowCheckList->setFocus();
  FormCreate();
  ShowState();
}

void TForm1::SetShortcuts() {
  ui->New1->setShortcuts(StandardKeys(QKeySequence::New, QKeySequence(Qt::CTRL | Qt::Key_N)));
  ui->Load1->setShortcuts(StandardKeys(QKeySequence::Open, QKeySequence(Qt::CTRL | Qt::Key_O)));
  ui->Save1->setShortcuts(StandardKeys(QKeySequence::Save, QKeySequence(Qt::CTRL | Qt::Key_S)));
  ui->SaveAs1->setShortcuts(
      StandardKeys(QKeySequence::SaveAs, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)));
  ui->Exit1->setShortcuts(StandardKeys(QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)));
  ui->Undo1->setShortcuts(StandardKeys(QKeySequence::Undo, QKeySequence(Qt::CTRL | Qt::Key_Z)));
  // Start/Stop is the Run menu's item, where its key can be seen.
  ui->StartStop1->setShortcut(QKeySequence(Qt::Key_F5));
  ui->OnlineHelp1->setShortcuts(
      StandardKeys(QKeySequence::HelpContents, QKeySequence(Qt::Key_F1)));
  ui->Button1->setToolTip(QStringLiteral("Start or stop sending (%1)")
                              .arg(ui->StartStop1->shortcut().toString(QKeySequence::NativeText)));
}

TForm1::~TForm1() {
  // The controls outlive this object's fields while QWidget destroys them; a change event
  // raised on the way must not reach a handler any more.
  for (QObject* child : findChildren<QObject*>()) disconnect(child, nullptr, this, nullptr);
  FormDestroy();
}

void TForm1::ConnectEvents() {
  const auto on = [this](auto* sender, auto signal, void (TForm1::*handler)()) {
    connect(sender, signal, this,
            [this, handler] { Guard([this, handler] { (this->*handler)(); }); });
  };
  on(ui->FlowCheckList, &TCheckListBox::selectionClicked, &TForm1::FlowCheckListClick);
  on(ui->FlowCheckList, &TCheckListBox::checkToggled, &TForm1::FlowCheckListClickCheck);
  on(ui->FlowCheckList, &TCheckListBox::focusEntered, &TForm1::FlowCheckListEnter);
  on(ui->Button3, &QPushButton::clicked, &TForm1::Button3Click);
  on(ui->Button4, &QPushButton::clicked, &TForm1::Button4Click);
  for (QLineEdit* edit :
       {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit7, ui->Edit8,
        ui->EditMore}) {
    on(edit, &QLineEdit::textChanged, &TForm1::Edit8Change);
  }
  on(ui->EditMore, &QLineEdit::textChanged, &TForm1::ShowMoreFieldsProblem);
  on(ui->Edit8, &QLineEdit::textChanged, &TForm1::ShowMoreFieldsProblem);
  for (TSpinEdit* spin : {ui->SpinEdit3, ui->SpinEdit4, ui->speed, ui->sport}) {
    on(spin, &TSpinEdit::changed, &TForm1::Edit8Change);
  }
  for (TComboBox* combo : {ui->ComboBox1, ui->ComboBox2, ui->ComboBox3, ui->ComboBox4}) {
    on(combo, &TComboBox::changed, &TForm1::Edit8Change);
  }
  on(ui->ComboBox3->lineEdit(), &QLineEdit::textEdited, &TForm1::Edit8Change);
  on(ui->ComboBox4, &TComboBox::changed, &TForm1::ComboBox4Change);
  on(ui->LinkLabel1, &QLabel::linkActivated, &TForm1::LinkLabel1Click);
  on(ui->Button1, &QPushButton::clicked, &TForm1::Button1Click);
  on(ui->ExporterButton, &QPushButton::clicked, &TForm1::ExporterButtonClick);
  on(Timer1, &QTimer::timeout, &TForm1::Timer1Timer);
  on(ui->New1, &QAction::triggered, &TForm1::New1Click);
  on(ui->Load1, &QAction::triggered, &TForm1::Load1Click);
  on(ui->Save1, &QAction::triggered, &TForm1::Save1Click);
  on(ui->SaveAs1, &QAction::triggered, &TForm1::SaveAs1Click);
  on(ui->Exit1, &QAction::triggered, &TForm1::Exit1Click);
  on(ui->Undo1, &QAction::triggered, &TForm1::Undo1Click);
  on(ui->OnlineHelp1, &QAction::triggered, &TForm1::OnlineHelp1Click);
  on(ui->About1, &QAction::triggered, &TForm1::About1Click);
  connect(ui->StartStop1, &QAction::triggered, this, [this] {
    if (ui->Button1->isEnabled()) ui->Button1->click();
  });
}

void TForm1::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportError(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ReportError(QStringLiteral("Unknown error"));
  }
  ShowState();
}

void TForm1::ShowState() {
  const QString title = QString::fromLatin1(ApplicationTitle);
  setWindowTitle(FFileName.isEmpty()
                     ? QStringLiteral("[*]") + title
                     : QStringLiteral("[*]%1 \u2013 %2").arg(QFileInfo(FFileName).fileName(), title));
  setWindowModified(FModified);

  QString target;
  if (FRunning) {
    const QString host = FromText(FRunSettings.Collector);
    target = QStringLiteral("to %1:%2, %3")
                 .arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                      : host)
                 .arg(FRunSettings.CollectorPort)
                 .arg(FromText(ExportFormatName(FormatOfVersion(FRunSettings.Version))));
    const TSimSettings shown = EditorSettings();
    if (shown.Collector != FRunSettings.Collector ||
        shown.CollectorPort != FRunSettings.CollectorPort || shown.Speed != FRunSettings.Speed ||
        shown.SpeedMode != FRunSettings.SpeedMode || shown.Version != FRunSettings.Version) {
      target += QStringLiteral(" (collector changes apply at the next Start)");
    }
  }
  if (target != ui->LabelTarget->fullText()) {
    ui->LabelTarget->setFullText(target);
    ui->GroupBox3->layout()->activate();
  }
}

void TForm1::ReportError(const QString& message) {
  // Shown from the event loop once the failed handler has returned, never in the middle of the
  // event that raised the error.
  QMetaObject::invokeMethod(
      this,
      [this, message] {
        FDialogs->ShowError(this, QString::fromLatin1(ApplicationTitle), message);
      },
      Qt::QueuedConnection);
}

// --- Start-up ------------------------------------------------------------------------------

void TForm1::FormCreate() {
  FSender.reset();
  Randomize();
  FRunning = false;
  FFileName.clear();
  FModified = false;
  FFlows = std::make_unique<TSimFlowList>();
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (FShown || event->spontaneous()) return;
  FShown = true;
  // Drop-downs measure their items when first shown (AdjustToContentsOnFirstShow), which they
  // have been now: the controls' natural size is known only from here on.
  FitMinimumSize();
  // Where and as large as the window was when it last closed, else its natural size in the
  // middle of the screen; either within the screen's room, which another screen may have less of.
  const QByteArray geometry = OpenSettings()->value(GeometryKey).toByteArray();
  if (!geometry.isEmpty() && restoreGeometry(geometry)) {
    FitOnScreen(false);
  } else {
    FitOnScreen(true);
    CenterOnScreen();
  }
  Guard([this] { FormShow(); });
}

void TForm1::FormShow() {
  if (FFlows->Count() == 0) {
    TFlowListGuard lock(FFlows->Lock);
    FFlows->Add(std::make_unique<TSimFlow>());
  }
  RefreshFlowList();
  FModified = false;
}

void TForm1::FormDestroy() {
  // Closing has stopped a run already; a window destroyed without closing stops it here, before
  // the flows it borrows go.
  FSender.reset();
  FRunning = false;
  FFlows.reset();
}

// --- Closing -------------------------------------------------------------------------------

void TForm1::closeEvent(QCloseEvent* event) {
  bool CanClose = false;
  // A failed save ends the query with an error: the window stays open.
  Guard([this, &CanClose] { FormCloseQuery(CanClose); });
  if (!CanClose) {
    event->ignore();
    return;
  }
  Guard([this] { FormClose(); });
  OpenSettings()->setValue(GeometryKey, saveGeometry());
  event->accept();
}

void TForm1::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    FitMinimumSize();
    // A larger font grows the window to show its controls whole, where the screen has room.
    if (FShown) FitOnScreen(true);
  }
}

// --- Files dropped on the window -----------------------------------------------------------

QString TForm1::DroppedFile(const QMimeData* Data) {
  if (!Data || !Data->hasUrls() || Data->urls().size() != 1) return {};
  const QUrl url = Data->urls().first();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  if (QFileInfo(path).suffix().compare(FileSuffix, Qt::CaseInsensitive) != 0) return {};
  return path;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (DroppedFile(event->mimeData()).isEmpty()) {
    event->ignore();
  } else {
    event->acceptProposedAction();
  }
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (DroppedFile(event->mimeData()).isEmpty()) {
    event->ignore();
  } else {
    event->acceptProposedAction();
  }
}

void TForm1::dropEvent(QDropEvent* event) {
  const QString path = DroppedFile(event->mimeData());
  if (path.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  OpenFile(path);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Dragged files reach an edit field as their paths' text; the window takes them instead.
  // Text dragged from elsewhere is the field's business.
  const auto files = [event] {
    return static_cast<const QDropEvent*>(event)->mimeData()->hasUrls();
  };
  switch (event->type()) {
    case QEvent::DragEnter:
      if (!files()) break;
      dragEnterEvent(static_cast<QDragEnterEvent*>(event));
      return true;
    case QEvent::DragMove:
      if (!files()) break;
      dragMoveEvent(static_cast<QDragMoveEvent*>(event));
      return true;
    case QEvent::Drop:
      if (!files()) break;
      dropEvent(static_cast<QDropEvent*>(event));
      return true;
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::OpenFile(const QString& FileName) {
  Guard([this, &FileName] {
    if (!QuerySaveChanges()) return;
    OpenConfig(FileName);
  });
}

void TForm1::FormCloseQuery(bool& CanClose) {
  CanClose = false;
  CanClose = QuerySaveChanges();
}

void TForm1::FormClose() {
  if (FRunning) StopSending();
}

bool TForm1::QuerySaveChanges() {
  if (!FModified) return true;
  const QString name = fontMetrics().elidedText(
      QFileInfo(FFileName).fileName(), Qt::ElideMiddle,
      fontMetrics().averageCharWidth() * QuestionNameChars);
  const QString question = FFileName.isEmpty()
                               ? QStringLiteral("Save configuration?")
                               : QStringLiteral("Save changes to \"%1\" ?").arg(name);
  switch (FDialogs->AskSave(this, QString::fromLatin1(ApplicationTitle), question)) {
    case TDialogs::TAnswer::Yes:
      return SaveFile();
    case TDialogs::TAnswer::No:
      return true;
    case TDialogs::TAnswer::Cancel:
      break;
  }
  return false;
}

// --- Run control and statistics ------------------------------------------------------------

void TForm1::Button1Click() {
  FlowCheckListEnter();
  if (FRunning) {
    StopSending();
  } else {
    StartSending();
  }
}

void TForm1::StartSending() {
  QPushButton& button = *ui->Button1;
  const TKeepFocus focus(button);
  button.setEnabled(false);
  button.setText(QStringLiteral("Starting..."));
  auto idle = qScopeGuard([this, &button] {
    Timer1->stop();
    FSender.reset();
    button.setText(QStringLiteral("Start"));
    button.setEnabled(true);
  });

  // Text that reads as no number would run without a wait between packets.
  if (!ui->speed->isNumber()) {
    throw Exception("The speed \"" + ToText(ui->speed->text()) + "\" is no whole number.");
  }
  // A negative speed has no wait to give and would send as fast as the machine can.
  if (ui->speed->value() < 0) {
    throw Exception("The speed " + ToText(ui->speed->text()) +
                    " is negative: give 0 or more.");
  }
  // Nothing goes to the fallback collector, to a port that is no port, or from flows whose
  // fields print other than they send.
  if (Trim(ToText(ui->Edit1->text())).empty()) {
    throw Exception(NoCollectorProblem(
        {}, "type the collector's host name or address into the Collector field"));
  }
  if (const auto problem = CheckCollectorPort(ui->sport->value(), "The collector port")) {
    throw Exception(*problem);
  }
  if (const auto problem = EmptyPortProblem()) throw Exception(*problem);
  if (const auto problem = CheckFlowValues(std::as_const(*FFlows))) {
    throw Exception(*problem);
  }
  // The sampling rate as the file or the Exporter dialog left it: a file may hold one that is no
  // rate.
  if (const auto problem = CheckSamplingRate(FSamplingRate, SamplingRateName)) {
    throw Exception(*problem);
  }
  // The exporter facts as the Exporter dialog or the file left them.
  TExporterOptions exporterOptions;
  if (const auto problem = ExporterOptionsOf(FExporter, exporterOptions)) {
    throw Exception(*problem);
  }
  const TSenderSettings settings = MakeSenderSettings(EditorSettings());
  if (const auto problem = CheckFlowsForFormat(std::as_const(*FFlows), settings.Export.Format)) {
    throw Exception(*problem);
  }
  if (const auto problem = CheckExportOptions(settings.Export)) throw Exception(*problem);
  if (const auto problem = CheckExportFlows(settings.Export, std::as_const(*FFlows))) {
    throw Exception(*problem);
  }
  ShowSetupWarnings(settings.Export.Format == efNetFlowV5, true);
  ui->RatePlot->Clear();
  FRunSettings = EditorSettings();
  FSender = StartRun(settings, *FFlows);
  FRates = TRateReader();
  Timer1->start();
  FTickClock.start();
  idle.dismiss();

  button.setText(QStringLiteral("Stop"));
  FRunning = true;
  button.setEnabled(true);
}

std::optional<std::string> TForm1::SetupProblem() const {
  if (auto problem = CheckFlowValues(std::as_const(*FFlows))) return problem;
  if (auto problem = CheckSamplingRate(FSamplingRate, SamplingRateName)) return problem;
  TExporterOptions options;
  if (auto problem = ExporterOptionsOf(FExporter, options)) return problem;
  return CheckFlowsForFormat(std::as_const(*FFlows), FormatOfVersion(EditorSettings().Version));
}

std::optional<std::string> TForm1::EmptyPortProblem() const {
  const int index = ui->FlowCheckList->itemIndex();
  if (index < 0 || !ui->FlowCheckList->checked(index)) return std::nullopt;
  const std::pair<const char*, const QLineEdit*> ports[] = {{"source", ui->Edit4},
                                                            {"destination", ui->Edit5}};
  for (const auto& [field, edit] : ports) {
    // The text before a comment: a port value reads nothing there as port 0.
    const std::string text = ToText(edit->text());
    if (!Trim(text.substr(0, text.find(';'))).empty()) continue;
    return "flow " + IntToStr(index + 1) + " \"" +
           ElideText(ToText(ui->Edit8->text()), QuotedTextChars) + "\": the " + field +
           " port is empty: give a port number, a range of them, or 0 for none";
  }
  return std::nullopt;
}

void TForm1::ShowSetupWarnings(bool NetFlowV5, bool Resolve) {
  TSetupWarningFacts facts;
  const std::string fileName = NativeName(FFileName);
  // About the file as the latest Open read it, until a Save writes both sections.
  if (FOpenedSections) {
    facts.Found = &*FOpenedSections;
    facts.FileName = fileName;
  }
  facts.NetFlowV5 = NetFlowV5;
  facts.V5Remedy = "Format NetFlow v9 or IPFIX";
  if (Resolve) {
    // The sender sends the address a value holds: the names are looked up now.
    TFlowListGuard lock(FFlows->Lock);
    facts.Unresolved = ResolveHostNames(*FFlows);
  }
  QStringList lines;
  // Before Start, what Start would refuse of the flows and the exporter comes first: the user
  // sees it as soon as the format is picked or the file opened.
  if (!Resolve) {
    if (const auto problem = SetupProblem()) {
      lines << QStringLiteral("Start refuses this setup: ") + QString::fromLocal8Bit(*problem);
    }
  }
  for (const std::string& warning : SetupWarnings(*FFlows, facts)) {
    lines << QStringLiteral("Warning: ") + QString::fromLocal8Bit(warning);
  }
  ShowFailure(lines.join(QLatin1Char('\n')));
}

void TForm1::ComboBox4Change() {
  // A running sender's line is the run's.
  if (FRunning) return;
  FlowCheckListEnter();
  ShowSetupWarnings(FormatOfVersion(EditorSettings().Version) == efNetFlowV5, false);
}

void TForm1::StopSending() {
  QPushButton& button = *ui->Button1;
  const TKeepFocus focus(button);
  button.setEnabled(false);
  button.setText(QStringLiteral("Stopping..."));
  // The run ends on every path: the sender goes, the window is idle again.
  const auto idle = qScopeGuard([this, &button] {
    FSender.reset();
    button.setText(QStringLiteral("Start"));
    FRunning = false;
    button.setEnabled(true);
  });
  Timer1->stop();
  if (!FSender) return;
  FSender->Terminate();
  FSender->WaitFor();
  Timer1Timer();
}

void TForm1::Timer1Timer() {
  if (!FSender) return;
  const TSenderCounters counters = FRates.Read(FSender->Totals());
  // The timer is off for the tick of Stop, whose interval is shorter than a second: the
  // per-second lines and the plot show its counts as rates per second, and one too short to
  // tell a rate keeps the lines of the last whole second.
  TSenderCounters shown = counters;
  const std::int64_t elapsed = FTickClock.elapsed();
  const bool partial = !Timer1->isActive();
  if (partial) {
    const auto rate = [elapsed](std::int64_t count) {
      return std::llround(static_cast<double>(std::max<std::int64_t>(count, 0)) * 1000.0 /
                          static_cast<double>(std::max<std::int64_t>(elapsed, 1)));
    };
    shown.Packets = rate(counters.Packets);
    shown.Flows = rate(counters.Flows);
  }
  const TStatisticsTexts texts = StatisticsTexts(shown);
  ui->Label8->setText(QString::fromStdString(texts.PacketsSent));
  if (!partial || elapsed >= TRatePlot::ShortestPartialMs) {
    ui->Label9->setText(QString::fromStdString(texts.Packets));
    ui->Label10->setText(QString::fromStdString(texts.Flows));
  }
  if (partial) {
    ui->RatePlot->AddPartial(counters.Packets, elapsed);
  } else {
    ui->RatePlot->AddValue(counters.Packets);
  }
  FTickClock.restart();
  const std::string failure = FSender->FailureMessage();
  if (failure.empty()) return;
  const QString message = QStringLiteral("Sending stopped: ") + QString::fromLocal8Bit(failure);
  if (message != ui->LabelFailure->fullText()) ShowFailure(message);
}

void TForm1::ShowFailure(const QString& Message) {
  ui->LabelFailure->setFullText(Message);
  ui->GroupBox3->layout()->activate();
}

// --- The flow editor -----------------------------------------------------------------------

void TForm1::RefreshFlowList() {
  TCheckListBox& list = *ui->FlowCheckList;
  int index = list.itemIndex();
  if (index < 0) index = 0;
  {
    list.setUpdatesEnabled(false);
    const auto resume = qScopeGuard([&list] { list.setUpdatesEnabled(true); });
    list.clearItems();
    const TSimFlowList& flows = *FFlows;  // read on the window's thread: no lock
    for (int k = 0; k < flows.Count(); ++k) {
      const TSimFlow& flow = flows.Flows(k);
      list.addItem(FromText(flow.Name), flow.Enabled);
    }
    list.setItemIndex(index < list.count() ? index : list.count() - 1);
  }
  // Without a flow the editor's fields would take edits that go nowhere.
  ui->FlowEditor->setEnabled(list.count() > 0);
  FlowCheckListClick();
}

void TForm1::FlowToEditor(TSimFlow& Flow) {
  ui->Edit8->setText(FromText(Flow.Name));
  // A protocol without an item shows as its text, which the box's field takes back.
  const QString protocol = ProtocolShown(FromText(Flow.Protocol.GetText()));
  const int item = ui->ComboBox3->findText(protocol, Qt::MatchFixedString);
  ui->ComboBox3->setItemIndex(item);
  if (item < 0) ui->ComboBox3->setEditText(protocol);
  ui->Edit2->setText(FromText(Flow.SourceIp.GetText()));
  ui->Edit4->setText(FromText(Flow.SourcePort.GetText()));
  ui->Edit3->setText(FromText(Flow.DestIp.GetText()));
  ui->Edit5->setText(FromText(Flow.DestPort.GetText()));
  ui->SpinEdit3->setValue(Flow.FlowFrom);
  ui->SpinEdit4->setValue(Flow.FlowTo);
  ui->ComboBox1->setItemIndex(Flow.Pattern);
  ui->Edit6->setText(FromText(Flow.Size.GetText()));
  ui->Edit7->setText(FromText(Flow.PacketsText()));
  ui->EditMore->setText(FromText(Flow.MoreFieldsText()));
  ShowMoreFieldsProblem();
}

std::vector<std::string> TForm1::MoreFieldsTyped() const {
  // Lower-cased, as a flow line's fields are read.
  // Commas end a field; a blank does where a NAME= follows it, so that a value may hold blanks.
  const std::string text = LowerCase(ToText(ui->EditMore->text()));
  std::vector<std::string> fields;
  bool open = false;  // the last field takes the next word
  std::string word;
  for (const char c : text + ',') {
    if (c != ',' && c != ' ' && c != '\t') {
      word += c;
      continue;
    }
    if (!word.empty()) {
      if (open && word.find('=') == std::string::npos) {
        fields.back() += ' ' + word;
      } else {
        fields.push_back(std::move(word));
        open = true;
      }
      word.clear();
    }
    if (c == ',') open = false;
  }
  return fields;
}

void TForm1::ShowMoreFieldsProblem() {
  const int index = ui->FlowCheckList->itemIndex();
  QString note;
  if (index >= 0) {
    if (const auto problem = ReadFlowFields(MoreFieldsTyped()).Problem) {
      note = QString::fromLocal8Bit("flow " + IntToStr(index + 1) + " \"" +
                                    ElideText(ToText(ui->Edit8->text()), QuotedTextChars) +
                                    "\": " + *problem);
    }
  }
  if (note == ui->MoreFieldsNote->fullText()) return;
  ui->MoreFieldsNote->setFullText(note);
  ui->FlowEditor->layout()->activate();
}

void TForm1::EditorToFlow(TSimFlow& Flow) {
  Flow.Name = ToText(ui->Edit8->text());
  Flow.Protocol.SetText(ToText(ProtocolTaken(ui->ComboBox3->currentText())));
  // A value keeps the comment of an earlier text that had one; the field shows the comment
  // with the value, so the field's text without one means the comment is gone.
  const auto set = [](TQelNetValue& Value, const QLineEdit& Edit) {
    Value.Comment.clear();
    Value.SetText(ToText(Edit.text()));
  };
  set(Flow.SourceIp, *ui->Edit2);
  set(Flow.SourcePort, *ui->Edit4);
  set(Flow.DestIp, *ui->Edit3);
  set(Flow.DestPort, *ui->Edit5);
  Flow.FlowFrom = ui->SpinEdit3->value();
  Flow.FlowTo = ui->SpinEdit4->value();
  Flow.Pattern = ui->ComboBox1->itemIndex();
  set(Flow.Size, *ui->Edit6);
  Flow.SetPackets(ToText(ui->Edit7->text()));
  // Fields left as they were shown keep the flow line's text byte for byte.
  if (ToText(ui->EditMore->text()) != Flow.MoreFieldsText()) Flow.SetMoreFields(MoreFieldsTyped());
}

void TForm1::FlowCheckListClick() {
  const int index = ui->FlowCheckList->itemIndex();
  if (index < 0) return;
  // Showing a flow changes the fields' texts, not the setup.
  const bool modified = FModified;
  TFlowListGuard lock(FFlows->Lock);
  FlowToEditor(FFlows->Flows(index));
  FModified = modified;
}

void TForm1::FlowCheckListEnter() {
  TCheckListBox& list = *ui->FlowCheckList;
  const int index = list.itemIndex();
  if (index < 0) return;
  TFlowListGuard lock(FFlows->Lock);
  EditorToFlow(FFlows->Flows(index));
  list.setItemText(index, ui->Edit8->text());
}

void TForm1::FlowCheckListClickCheck() {
  const TCheckListBox& list = *ui->FlowCheckList;
  const int index = list.itemIndex();
  if (index < 0) return;
  TFlowListGuard lock(FFlows->Lock);
  TSimFlow& flow = FFlows->Flows(index);
  if (flow.Enabled == list.checked(index)) return;
  flow.Enabled = list.checked(index);
  FModified = true;
}

void TForm1::Button3Click() {
  FlowCheckListEnter();
  int index = 0;
  {
    TFlowListGuard lock(FFlows->Lock);
    index = FFlows->Add(std::make_unique<TSimFlow>());
  }
  RefreshFlowList();
  ui->FlowCheckList->setItemIndex(index);
  FlowCheckListClick();
  FModified = true;
}

void TForm1::Button4Click() {
  FlowCheckListEnter();
  const TCheckListBox& list = *ui->FlowCheckList;
  const int index = list.itemIndex();
  // The last flow stays: deleting nothing changes nothing.
  if (list.count() <= 1 || index < 0) return;
  {
    TFlowListGuard lock(FFlows->Lock);
    FDeleted = FFlows->Take(index);
  }
  FDeletedIndex = index;
  ui->Undo1->setEnabled(true);
  RefreshFlowList();
  FModified = true;
}

void TForm1::Undo1Click() {
  if (!FDeleted) return;
  FlowCheckListEnter();
  const int index = std::min(FDeletedIndex, FFlows->Count());
  {
    TFlowListGuard lock(FFlows->Lock);
    FFlows->Insert(index, std::move(FDeleted));
  }
  ForgetDeleted();
  RefreshFlowList();
  ui->FlowCheckList->setItemIndex(index);
  FlowCheckListClick();
  FModified = true;
}

void TForm1::ForgetDeleted() {
  FDeleted.reset();
  ui->Undo1->setEnabled(false);
}

void TForm1::Edit8Change() { FModified = true; }

void TForm1::ExporterButtonClick() {
  TExporterFacts facts = FExporter;
  std::int64_t samplingRate = FSamplingRate;
  if (!FDialogs->EditExporter(this, facts, samplingRate)) return;
  if (facts == FExporter && samplingRate == FSamplingRate) return;
  FExporter = std::move(facts);
  FSamplingRate = samplingRate;
  FModified = true;
  // What Start refused of the facts before may be gone.
  ComboBox4Change();
}

void TForm1::LinkLabel1Click() {
  if (!FWebAddress.isEmpty()) OpenAddress(FWebAddress);
}

void TForm1::SetWebAddress(const QString& Address) {
  FWebAddress = Address;
  const QString notice = QString::fromUtf8(LegalNotice).toHtmlEscaped();
  if (Address.isEmpty()) {
    ui->LinkLabel1->setText(notice);
  } else {
    ui->LinkLabel1->setText(
        QStringLiteral("%1 <a href=\"%2\">%2</a>").arg(notice, Address.toHtmlEscaped()));
  }
}

void TForm1::OpenAddress(const QString& Address) {
  if (FDialogs->OpenUrl(QUrl(Address))) return;
  FDialogs->ShowError(this, QString::fromLatin1(ApplicationTitle),
                      QStringLiteral("No web browser could be opened for %1.").arg(Address));
}

// --- File and Help menus -------------------------------------------------------------------

void TForm1::New1Click() {
  if (!QuerySaveChanges()) return;
  {
    TFlowListGuard lock(FFlows->Lock);
    FFlows->Clear();
    FFlows->Add(std::make_unique<TSimFlow>());
  }
  ForgetDeleted();
  FOpenedSections.reset();
  RefreshFlowList();
  // An untitled setup: the next Save asks for a name rather than replacing the previous file,
  // and there is nothing to save until the user changes something.
  FFileName.clear();
  FModified = false;
  ClearStatistics();
}

void TForm1::Load1Click() {
  if (!QuerySaveChanges()) return;
  const std::optional<QString> chosen =
      FDialogs->GetOpenFileName(this, FileFilter, FileSuffix, FileFolder());
  if (!chosen) return;
  OpenConfig(*chosen);
}

void TForm1::OpenConfig(const QString& FileName) {
  // The reader takes a missing name or a folder for an empty setup; opened here, that would show
  // the fallbacks and a Save would create or replace a file the user never had.
  const QFileInfo info(FileName);
  const std::string shown = ElideText(NativeName(info.absoluteFilePath()), QuotedTextChars);
  if (!info.exists()) throw EFileError("Cannot open file \"" + shown + "\": no such file.");
  if (info.isDir()) throw EFileError("Cannot open file \"" + shown + "\": it is a folder.");
  // A file with neither section is no setup of ours; read it first without touching the window.
  {
    TSimSettings settings;
    TSimFlowList flows;
    TSimFileSections found;
    ReadSimulationFile(NativeName(FileName), settings, flows, &found);
    if (!found.System && !found.Flows) {
      const QString question =
          QStringLiteral("\"%1\" is not a Vandrel setup. Open it anyway?")
              .arg(fontMetrics().elidedText(info.fileName(), Qt::ElideMiddle,
                                            fontMetrics().averageCharWidth() * QuestionNameChars));
      if (FDialogs->Confirm(this, QString::fromLatin1(ApplicationTitle), question) !=
          TDialogs::TAnswer::Yes) {
        return;
      }
    }
  }
  // The name changes only once the file has been read: a Save after a failed Open must not
  // replace the file that could not be read with the setup still shown.
  LoadConfig(FileName);
  FFileName = FileName;
  ForgetDeleted();
  NoteRecentFile(FileName);
  ClearStatistics();
  // What the file lacks is said now, not only at the next Start.
  if (!FRunning) {
    const std::int32_t version = EditorSettings().Version;
    const auto format = std::find_if(
        std::begin(ExportFormats()), std::end(ExportFormats()),
        [version](const TFormatInfo& entry) { return entry.FileVersion == version; });
    ShowSetupWarnings(format != std::end(ExportFormats()) && format->Format == efNetFlowV5,
                      false);
  }
}

void TForm1::ClearStatistics() {
  // A running sender's counters are the run's, whatever the window shows.
  if (FRunning) return;
  for (QLabel* label : {ui->Label8, ui->Label9, ui->Label10}) label->clear();
  ui->RatePlot->Clear();
  ShowFailure(QString());
}

void TForm1::SetSettingsFile(const QString& FileName) { SettingsFileName = FileName; }

QString TForm1::SettingsFile() { return SettingsFileName; }

std::unique_ptr<QSettings> TForm1::OpenSettings() {
  if (!SettingsFileName.isEmpty()) {
    return std::make_unique<QSettings>(SettingsFileName, QSettings::IniFormat);
  }
  return std::make_unique<QSettings>(QString::fromLatin1(ApplicationTitle),
                                     QStringLiteral("vandrel"));
}

QStringList TForm1::RecentFiles() const {
  QStringList files = OpenSettings()->value(RecentFilesKey).toStringList();
  files.removeAll(QString());
  if (files.size() > MaxRecentFiles) files.resize(MaxRecentFiles);
  return files;
}

void TForm1::NoteRecentFile(const QString& FileName) {
  const QString path = QFileInfo(FileName).absoluteFilePath();
  QStringList files = RecentFiles();
  files.removeAll(path);
  files.prepend(path);
  if (files.size() > MaxRecentFiles) files.resize(MaxRecentFiles);
  OpenSettings()->setValue(RecentFilesKey, files);
  ShowRecentFiles();
}

void TForm1::ForgetRecentFile(const QString& FileName) {
  QStringList files = RecentFiles();
  files.removeAll(QFileInfo(FileName).absoluteFilePath());
  OpenSettings()->setValue(RecentFilesKey, files);
  ShowRecentFiles();
}

void TForm1::ShowRecentFiles() {
  QMenu& menu = *ui->OpenRecent1;
  // The old items go once the event loop is back: the one picked may be what rebuilds the menu.
  for (QAction* action : menu.actions()) {
    menu.removeAction(action);
    action->setObjectName(QString());
    action->deleteLater();
  }
  const QStringList files = RecentFiles();
  for (int i = 0; i < files.size(); ++i) {
    const QString& file = files[i];
    // The first nine take their number as the key; "&" in a name is shown, not a key.
    QString shown = QDir::toNativeSeparators(file);
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* action =
        menu.addAction(i < 9 ? QStringLiteral("&%1 %2").arg(i + 1).arg(shown) : shown);
    action->setObjectName(QStringLiteral("RecentFile%1").arg(i + 1));
    connect(action, &QAction::triggered, this, [this, file] { OpenRecentFile(file); });
  }
  menu.setEnabled(!files.isEmpty());
}

void TForm1::OpenRecentFile(const QString& FileName) {
  Guard([this, &FileName] {
    if (!QuerySaveChanges()) return;
    try {
      OpenConfig(FileName);
    } catch (const EFileError&) {
      if (!QFileInfo::exists(FileName)) ForgetRecentFile(FileName);
      throw;
    }
  });
}

QString TForm1::FileFolder() const {
  return FFileName.isEmpty() ? QString() : QFileInfo(FFileName).absolutePath();
}

void TForm1::Save1Click() { SaveFile(); }

void TForm1::SaveAs1Click() { SaveFileAs(); }

bool TForm1::SaveFile() {
  FlowCheckListClickCheck();
  if (FFileName.isEmpty()) return SaveFileAs();
  SaveConfig(FFileName);
  NoteRecentFile(FFileName);
  return true;
}

bool TForm1::SaveFileAs() {
  FlowCheckListClickCheck();
  const std::optional<QString> chosen =
      FDialogs->GetSaveFileName(this, FileFilter, FileSuffix, FileFolder());
  if (!chosen) return false;
  // The window takes the name only once the file is written.
  SaveConfig(*chosen);
  FFileName = *chosen;
  NoteRecentFile(FFileName);
  return true;
}

void TForm1::Exit1Click() { close(); }

QStringList TForm1::DefaultHelpFiles() {
  QStringList files{
      QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(InstalledManual))};
  for (const char* file : {BuildManual, SourceReadme}) {
    if (*file != '\0') files << QString::fromUtf8(file);
  }
  return files;
}

void TForm1::OnlineHelp1Click() {
  const QString caption = QStringLiteral("%1 Help").arg(QString::fromLatin1(ApplicationTitle));
  QStringList tried;
  for (const QString& file : FHelpFiles) {
    if (!QFileInfo(file).isFile()) continue;
    tried << file;
    QString text;
    if (file.endsWith(QLatin1String(".gz")) || file.endsWith(QLatin1String(".1"))) {
      // A manual page, laid out as text by man(1) for a terminal of 80 columns.
      QProcess man;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
      environment.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
      man.setProcessEnvironment(environment);
      man.start(QStringLiteral("man"), {QStringLiteral("-l"), file});
      if (!man.waitForFinished(10000) || man.exitStatus() != QProcess::NormalExit ||
          man.exitCode() != 0) {
        man.kill();
        continue;
      }
      text = QString::fromUtf8(man.readAllStandardOutput());
    } else {
      QFile readme(file);
      if (!readme.open(QIODevice::ReadOnly)) continue;
      text = QString::fromUtf8(readme.readAll());
    }
    if (text.trimmed().isEmpty()) continue;
    FDialogs->ShowDocument(this, caption, text);
    return;
  }
  QString looked;
  for (const QString& file : FHelpFiles) looked += QStringLiteral("\n") + file;
  FDialogs->ShowError(
      this, QString::fromLatin1(ApplicationTitle),
      (tried.isEmpty() ? QStringLiteral("No documentation was found. Looked for:")
                       : QStringLiteral("The documentation could not be shown (is man installed?):")) +
          looked +
          (FWebAddress.isEmpty()
               ? QStringLiteral("\nThe manual page is \"man vandrel\".")
               : QStringLiteral("\nThe manual page is \"man vandrel\"; the README is at %1.")
                     .arg(FWebAddress)));
}

void TForm1::About1Click() {
  QString text = QStringLiteral("Vandrel %1\n%2").arg(QString::fromUtf8(Version),
                                                      QString::fromUtf8(LegalNotice));
  if (!FWebAddress.isEmpty()) text += QStringLiteral("\n") + FWebAddress;
  FDialogs->Information(this, QString::fromLatin1(ApplicationTitle), text);
}

void TForm1::SaveConfig(const QString& FileName) {
  FlowCheckListEnter();
  try {
    WriteSimulationFile(NativeName(FileName), EditorSettings(), *FFlows);
  } catch (const EFileError& e) {
    // The writer's text for a write that fell short names neither the file nor a reason.
    if (std::string_view(e.what()) != "Stream write error") throw;
    throw EFileError("Cannot write file \"" +
                     ElideText(NativeName(QFileInfo(FileName).absoluteFilePath()),
                               QuotedTextChars) +
                     "\": the disk took only part of it (is it full?).");
  }
  FOpenedSections.reset();
  FModified = false;
}

TSimSettings TForm1::EditorSettings() const {
  TSimSettings settings;
  settings.Collector = ToText(ui->Edit1->text());
  settings.CollectorPort = ui->sport->value();
  settings.Speed = ui->speed->value();
  settings.SpeedMode = ui->ComboBox2->itemIndex();
  settings.Version = FormatVersions[static_cast<std::size_t>(
      std::clamp(ui->ComboBox4->itemIndex(), 0, static_cast<int>(FormatVersions.size()) - 1))];
  settings.PatternPeriod = FPatternPeriod;
  settings.SamplingRate = FSamplingRate;
  settings.Exporter = FExporter;
  return settings;
}

void TForm1::LoadConfig(const QString& FileName) {
  TSimSettings settings;
  TSimFileSections found;
  ReadSimulationFile(NativeName(FileName), settings, *FFlows, &found);
  FOpenedSections = found;
  // A file that names no collector shows an empty field, which Start refuses, and saves as such.
  if (!found.Collector) settings.Collector.clear();
  ui->Edit1->setText(FromText(settings.Collector));
  ui->sport->setValue(settings.CollectorPort);
  ui->speed->setValue(settings.Speed);
  ui->ComboBox2->setItemIndex(settings.SpeedMode);
  const auto format = std::find(std::begin(FormatVersions), std::end(FormatVersions), settings.Version);
  ui->ComboBox4->setItemIndex(format == std::end(FormatVersions)
                                  ? 0
                                  : static_cast<int>(format - std::begin(FormatVersions)));
  FPatternPeriod = settings.PatternPeriod;
  FSamplingRate = settings.SamplingRate;
  FExporter = settings.Exporter;
  RefreshFlowList();
  FModified = false;
}

// --- Geometry ------------------------------------------------------------------------------

void TForm1::FitMinimumSize() {
  const std::pair<QLabel*, const char*> lines[] = {
      {ui->Label9, WidestPacketsLine}, {ui->Label10, WidestFlowsLine}, {ui->Label8, WidestSentLine}};
  for (const auto& [label, widest] : lines) {
    const QString shown = label->text();
    label->setMinimumSize(0, 0);
    label->setText(QString::fromLatin1(widest));
    label->setMinimumSize(label->sizeHint());
    label->setText(shown);
  }
  // The statistics keep room for the destination and failure lines at their longest, which the
  // plot uses while they are not shown, so that showing them never needs a larger window.
  TFittedLabel* const shown[] = {ui->LabelTarget, ui->LabelFailure};
  QStringList texts;
  for (TFittedLabel* label : shown) {
    texts << label->fullText();
    label->setFullText(QString(1000, QLatin1Char('x')));
  }
  QGroupBox& statistics = *ui->GroupBox3;
  statistics.setMinimumHeight(0);
  statistics.layout()->invalidate();
  statistics.setMinimumHeight(statistics.minimumSizeHint().height());
  for (TFittedLabel* label : shown) label->setFullText(texts.takeFirst());
  // The controls never get less than their natural size: where the window has less room, they
  // scroll. The window itself may become as small as the scroll area and the menu allow.
  QWidget& client = *ui->ClientArea;
  // Layouts keep the sizes they last computed until their events come round; these sizes are
  // wanted now.
  client.setMinimumSize(0, 0);
  for (QWidget* control : client.findChildren<QWidget*>()) control->updateGeometry();
  for (QLayout* inner : client.findChildren<QLayout*>()) inner->invalidate();
  client.layout()->activate();
  client.setMinimumSize(client.sizeHint().expandedTo(client.layout()->totalMinimumSize()));
  ui->ClientScroll->updateGeometry();
  // Set here, so that the layout does not change it on the shown window as scroll bars come and
  // go; set again only when it changed (some platforms cannot change it on a shown window).
  layout()->invalidate();
  const QSize fitted = layout()->totalMinimumSize();
  if (fitted != minimumSize()) setMinimumSize(fitted);
}

void TForm1::FitOnScreen(bool Grow) {
  const QScreen* shown = screen();
  if (!shown) return;
  const QRect area = shown->availableGeometry();
  const QSize frame = frameGeometry().size() - size();
  QSize natural = sizeHint();
  // Where the room runs out one way, the scroll bar that comes takes room the other way.
  const QSize room = area.size() - frame;
  if (natural.height() > room.height()) {
    natural.rwidth() += ui->ClientScroll->verticalScrollBar()->sizeHint().width();
  }
  if (natural.width() > room.width()) {
    natural.rheight() += ui->ClientScroll->horizontalScrollBar()->sizeHint().height();
  }
  QSize fitted = Grow ? size().expandedTo(natural) : size();
  fitted = fitted.boundedTo(room).expandedTo(minimumSize());
  if (fitted != size()) resize(fitted);
  QRect place(frameGeometry().topLeft(), fitted + frame);
  if (place.right() > area.right()) place.moveRight(area.right());
  if (place.bottom() > area.bottom()) place.moveBottom(area.bottom());
  if (place.left() < area.left()) place.moveLeft(area.left());
  if (place.top() < area.top()) place.moveTop(area.top());
  if (place.topLeft() != frameGeometry().topLeft()) move(place.topLeft());
}

void TForm1::CenterOnScreen() {
  const QScreen* shown = screen();
  if (!shown) return;
  const QRect area = shown->availableGeometry();
  move(QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, frameGeometry().size(), area)
           .topLeft());
}

}  // namespace vandrel
