#include "window/flowsimmain.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <utility>

#include "window/controls.h"
#include "values/errors.h"
#include "values/randomsource.h"
#include "window/rateplot.h"
#include "flows/setupcheck.h"
#include "flows/simfile.h"
#include "engine/senderrun.h"
#include "engine/tflowsender.h"
#include "ui_flowsimmain.h"
#include "vandrelconfig.h"

namespace vandrel {

namespace {

const QString FileFilter = QStringLiteral("Netflow Simulation (*.vdx)");
const QString FileSuffix = QStringLiteral("vdx");
// The export format of each item of the Format drop-down, as the file stores it.
constexpr std::int32_t FormatVersions[] = {5, 9, 10};

// The file name as the system's file calls take it.
std::string NativeName(const QString& FileName) {
  return QFile::encodeName(FileName).toStdString();
}

// Text broken into lines no wider than Width, at word boundaries where it can be, anywhere in a
// word too long for a line (a long host name).
QStringList WrapText(const QString& Text, const QFont& Font, int Width) {
  QStringList lines;
  if (Text.isEmpty()) return lines;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (const QString& paragraph : Text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, Font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(Width);
      QString text = paragraph.mid(line.textStart(), line.textLength());
      while (text.endsWith(QLatin1Char(' '))) text.chop(1);
      lines << text;
    }
    layout.endLayout();
  }
  return lines;
}

}  // namespace

TForm1::TForm1(std::unique_ptr<TDialogs> dialogs, QWidget* parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui::TForm1>()),
      FDialogs(dialogs ? std::move(dialogs) : std::make_unique<TQtDialogs>()) {
  ui->setupUi(this);
  setWindowTitle(QString::fromLatin1(ApplicationTitle));
  // A fixed single border: the system menu and the close box, no minimise or maximise box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);

  new TFieldValidator(TFieldValidator::TField::Text, ui->Edit1);
  new TFieldValidator(TFieldValidator::TField::FlowName, ui->Edit8);
  for (QLineEdit* edit : {ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit7}) {
    new TFieldValidator(TFieldValidator::TField::FlowValue, edit);
  }

  const QString notice = QString::fromUtf8(LegalNotice).toHtmlEscaped();
  const QString address = QString::fromUtf8(WebAddress).toHtmlEscaped();
  ui->LinkLabel1->setText(QStringLiteral("%1 <a href=\"%2\">%2</a>").arg(notice, address));

  // A failure is shown in the error colour.
  QPalette failure = ui->LabelFailure->palette();
  failure.setColor(QPalette::WindowText, QColor(0xc0, 0x10, 0x10));
  ui->LabelFailure->setPalette(failure);

  FitToFont();
  FFailurePlace = ui->LabelFailure->geometry();
  FPlotPlace = ui->RatePlot->geometry();
  ConnectEvents();
  ui->FlowCheckList->setFocus();
  FormCreate();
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
       {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit7, ui->Edit8}) {
    on(edit, &QLineEdit::textChanged, &TForm1::Edit8Change);
  }
  for (TSpinEdit* spin : {ui->SpinEdit3, ui->SpinEdit4, ui->speed, ui->sport}) {
    on(spin, &TSpinEdit::changed, &TForm1::Edit8Change);
  }
  for (TComboBox* combo : {ui->ComboBox1, ui->ComboBox2, ui->ComboBox3, ui->ComboBox4}) {
    on(combo, &TComboBox::changed, &TForm1::Edit8Change);
  }
  on(ui->LinkLabel1, &QLabel::linkActivated, &TForm1::LinkLabel1Click);
  on(ui->Button1, &QPushButton::clicked, &TForm1::Button1Click);
  on(Timer1, &QTimer::timeout, &TForm1::Timer1Timer);
  on(ui->New1, &QAction::triggered, &TForm1::New1Click);
  on(ui->Load1, &QAction::triggered, &TForm1::Load1Click);
  on(ui->Save1, &QAction::triggered, &TForm1::Save1Click);
  on(ui->SaveAs1, &QAction::triggered, &TForm1::SaveAs1Click);
  on(ui->Exit1, &QAction::triggered, &TForm1::Exit1Click);
  on(ui->OnlineHelp1, &QAction::triggered, &TForm1::OnlineHelp1Click);
  on(ui->About1, &QAction::triggered, &TForm1::About1Click);
}

void TForm1::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportError(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ReportError(QStringLiteral("Unknown error"));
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
  CenterOnScreen();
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
  event->accept();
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
  const QString question =
      FFileName.isEmpty()
          ? QStringLiteral("Save configuration?")
          : QStringLiteral("Save changes to \"%1\" ?").arg(QFileInfo(FFileName).fileName());
  switch (FDialogs->Confirm(this, QString::fromLatin1(ApplicationTitle), question)) {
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
  const TSenderSettings settings = MakeSenderSettings(EditorSettings());
  if (const auto problem = CheckFlowsForFormat(std::as_const(*FFlows), settings.Export.Format)) {
    throw Exception(*problem);
  }
  ShowSetupWarnings(settings.Export.Format == efNetFlowV5);
  ui->RatePlot->Clear();
  FSender = StartRun(settings, *FFlows);
  Timer1->start();
  idle.dismiss();

  button.setText(QStringLiteral("Stop"));
  FRunning = true;
  button.setEnabled(true);
}

void TForm1::ShowSetupWarnings(bool NetFlowV5) {
  TSetupWarningFacts facts;
  const std::string fileName = NativeName(FFileName);
  // About the file as the latest Open read it, until a Save writes both sections.
  if (FOpenedSections) {
    facts.Found = &*FOpenedSections;
    facts.FileName = fileName;
  }
  facts.NetFlowV5 = NetFlowV5;
  facts.V5Remedy = "Format NetFlow v9 or IPFIX";
  QStringList lines;
  for (const std::string& warning : SetupWarnings(*FFlows, facts)) {
    lines << QStringLiteral("Warning: ") + QString::fromLocal8Bit(warning);
  }
  ShowFailure(lines.join(QLatin1Char('\n')));
}

void TForm1::StopSending() {
  QPushButton& button = *ui->Button1;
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
  const TSenderCounters counters = TakeCounters(*FSender);
  const TStatisticsTexts texts = StatisticsTexts(counters);
  ui->Label8->setText(QString::fromStdString(texts.PacketsSent));
  ui->Label9->setText(QString::fromStdString(texts.Packets));
  ui->Label10->setText(QString::fromStdString(texts.Flows));
  ui->RatePlot->AddValue(counters.Packets);
  const std::string failure = FSender->FailureMessage();
  if (failure.empty()) return;
  const QString message = QStringLiteral("Sending stopped: ") + QString::fromLocal8Bit(failure);
  if (message != ui->LabelFailure->toolTip()) ShowFailure(message);
}

void TForm1::ShowFailure(const QString& Message) {
  QLabel& label = *ui->LabelFailure;
  TRatePlot& plot = *ui->RatePlot;
  label.setToolTip(Message);
  const int gap = FPlotPlace.top() - (FFailurePlace.y() + FFailurePlace.height());
  const int room = FPlotPlace.y() + FPlotPlace.height() - FFailurePlace.y();
  const auto place = [&label, this](int height) {
    label.setGeometry(FFailurePlace.x(), FFailurePlace.y(), FFailurePlace.width(),
                      std::max(height, FFailurePlace.height()));
  };

  QStringList lines = WrapText(Message, label.font(), FFailurePlace.width());
  label.setText(lines.join(QLatin1Char('\n')));
  int height = Message.isEmpty() ? 0 : label.sizeHint().height();
  const int plotHeight = room - std::max(height, FFailurePlace.height()) - gap;
  if (plotHeight >= plot.minimumSizeHint().height()) {
    place(height);
    plot.setGeometry(FPlotPlace.x(), FPlotPlace.y() + FPlotPlace.height() - plotHeight,
                     FPlotPlace.width(), plotHeight);
    plot.show();
    return;
  }

  // The plot gives up its room; what still does not fit ends in an ellipsis.
  plot.hide();
  while (height > room && lines.size() > 1) {
    const QString rest = lines.takeLast();
    lines.last() = label.fontMetrics().elidedText(lines.last() + QLatin1Char(' ') + rest,
                                                  Qt::ElideRight, FFailurePlace.width());
    label.setText(lines.join(QLatin1Char('\n')));
    height = label.sizeHint().height();
  }
  place(std::min(height, room));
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
  FlowCheckListClick();
}

void TForm1::FlowToEditor(TSimFlow& Flow) {
  ui->Edit8->setText(FromText(Flow.Name));
  ui->ComboBox3->setItemIndex(
      ui->ComboBox3->findText(FromText(Flow.Protocol.GetText()), Qt::MatchFixedString));
  ui->Edit2->setText(FromText(Flow.SourceIp.GetText()));
  ui->Edit4->setText(FromText(Flow.SourcePort.GetText()));
  ui->Edit3->setText(FromText(Flow.DestIp.GetText()));
  ui->Edit5->setText(FromText(Flow.DestPort.GetText()));
  ui->SpinEdit3->setValue(Flow.FlowFrom);
  ui->SpinEdit4->setValue(Flow.FlowTo);
  ui->ComboBox1->setItemIndex(Flow.Pattern);
  ui->Edit6->setText(FromText(Flow.Size.GetText()));
  ui->Edit7->setText(FromText(Flow.PacketsText()));
}

void TForm1::EditorToFlow(TSimFlow& Flow) {
  Flow.Name = ToText(ui->Edit8->text());
  Flow.Protocol.SetText(ToText(ui->ComboBox3->currentText().toLower()));
  Flow.SourceIp.SetText(ToText(ui->Edit2->text()));
  Flow.SourcePort.SetText(ToText(ui->Edit4->text()));
  Flow.DestIp.SetText(ToText(ui->Edit3->text()));
  Flow.DestPort.SetText(ToText(ui->Edit5->text()));
  Flow.FlowFrom = ui->SpinEdit3->value();
  Flow.FlowTo = ui->SpinEdit4->value();
  Flow.Pattern = ui->ComboBox1->itemIndex();
  Flow.Size.SetText(ToText(ui->Edit6->text()));
  Flow.SetPackets(ToText(ui->Edit7->text()));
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
  if (list.count() > 1 && index >= 0) {
    {
      TFlowListGuard lock(FFlows->Lock);
      FFlows->Delete(index);
    }
    RefreshFlowList();
  }
  FModified = true;
}

void TForm1::Edit8Change() { FModified = true; }

void TForm1::LinkLabel1Click() { FDialogs->OpenUrl(QUrl(QString::fromUtf8(WebAddress))); }

// --- File and Help menus -------------------------------------------------------------------

void TForm1::New1Click() {
  if (!QuerySaveChanges()) return;
  const std::string before = FFlows->SaveToText();
  {
    TFlowListGuard lock(FFlows->Lock);
    FFlows->Clear();
    FFlows->Add(std::make_unique<TSimFlow>());
  }
  FOpenedSections.reset();
  RefreshFlowList();
  if (FFlows->SaveToText() != before) FModified = true;
}

void TForm1::Load1Click() {
  if (!QuerySaveChanges()) return;
  const std::optional<QString> chosen = FDialogs->GetOpenFileName(this, FileFilter, FileSuffix);
  if (!chosen) return;
  // The name changes only once the file has been read: a Save after a failed Open must not
  // replace the file that could not be read with the setup still shown.
  LoadConfig(*chosen);
  FFileName = *chosen;
}

void TForm1::Save1Click() { SaveFile(); }

void TForm1::SaveAs1Click() { SaveFileAs(); }

bool TForm1::SaveFile() {
  FlowCheckListClickCheck();
  if (FFileName.isEmpty()) return SaveFileAs();
  SaveConfig(FFileName);
  return true;
}

bool TForm1::SaveFileAs() {
  FlowCheckListClickCheck();
  const std::optional<QString> chosen = FDialogs->GetSaveFileName(this, FileFilter, FileSuffix);
  if (!chosen) return false;
  FFileName = *chosen;
  SaveConfig(FFileName);
  return true;
}

void TForm1::Exit1Click() { close(); }

void TForm1::OnlineHelp1Click() { FDialogs->OpenUrl(QUrl(QString::fromUtf8(HelpAddress))); }

void TForm1::About1Click() {
  FDialogs->Information(this, QString::fromLatin1(ApplicationTitle),
                        QStringLiteral("Vandrel 1.0\n%1\n%2")
                            .arg(QString::fromUtf8(LegalNotice), QString::fromUtf8(WebAddress)));
}

void TForm1::SaveConfig(const QString& FileName) {
  FlowCheckListEnter();
  WriteSimulationFile(NativeName(FileName), EditorSettings(), *FFlows);
  FOpenedSections.reset();
  FModified = false;
}

TSimSettings TForm1::EditorSettings() const {
  TSimSettings settings;
  settings.Collector = ToText(ui->Edit1->text());
  settings.CollectorPort = ui->sport->value();
  settings.Speed = ui->speed->value();
  settings.SpeedMode = ui->ComboBox2->itemIndex();
  settings.Version = FormatVersions[std::clamp(ui->ComboBox4->itemIndex(), 0, 2)];
  settings.PatternPeriod = FPatternPeriod;
  return settings;
}

void TForm1::LoadConfig(const QString& FileName) {
  TSimSettings settings;
  TSimFileSections found;
  ReadSimulationFile(NativeName(FileName), settings, *FFlows, &found);
  FOpenedSections = found;
  ui->Edit1->setText(FromText(settings.Collector));
  ui->sport->setValue(settings.CollectorPort);
  ui->speed->setValue(settings.Speed);
  ui->ComboBox2->setItemIndex(settings.SpeedMode);
  const auto format = std::find(std::begin(FormatVersions), std::end(FormatVersions), settings.Version);
  ui->ComboBox4->setItemIndex(format == std::end(FormatVersions)
                                  ? 0
                                  : static_cast<int>(format - std::begin(FormatVersions)));
  FPatternPeriod = settings.PatternPeriod;
  RefreshFlowList();
  FModified = false;
}

// --- Geometry ------------------------------------------------------------------------------

void TForm1::FitToFont() {
  ensurePolished();
  // Every control the form places, and how much room its content needs.
  QList<QWidget*> placed = ui->ClientArea->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* group : {ui->GroupBox1, ui->GroupBox2, ui->GroupBox3}) {
    placed += group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  }

  double scaleX = 1.0;
  double scaleY = 1.0;
  const auto need = [&](const QWidget* widget, int width, int height) {
    scaleX = std::max(scaleX, static_cast<double>(width) / widget->width());
    scaleY = std::max(scaleY, static_cast<double>(height) / widget->height());
  };
  // The statistics lines are empty until a run shows its counters.
  const auto sample = [this](const QLabel* label) -> QString {
    if (label == ui->Label9) return QStringLiteral("2147483647 packets/second");
    if (label == ui->Label10) return QStringLiteral("2147483647 flows/second");
    if (label == ui->Label8) return QStringLiteral("2147483647 packets send");
    return label->text();
  };

  for (QWidget* widget : placed) {
    const QFontMetrics metrics = widget->fontMetrics();
    const QStyle* style = widget->style();
    if (widget == ui->LinkLabel1) continue;  // sized to its text below
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      need(label, metrics.horizontalAdvance(sample(label)), metrics.height());
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
      const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
      need(button, metrics.horizontalAdvance(button->text()) + 2 * (frame + margin),
           metrics.height() + 2 * frame + 4);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
      // QLineEdit keeps 2 pixels beside the text and 1 for the cursor.
      need(edit, metrics.horizontalAdvance(edit->text()) + 2 * frame + 2 * 2 + 1,
           edit->minimumSizeHint().height());
    } else if (qobject_cast<TComboBox*>(widget) || qobject_cast<TSpinEdit*>(widget)) {
      const QSize hint = widget->sizeHint();
      need(widget, hint.width(), widget->minimumSizeHint().height());
    }
  }

  // A group's title may take more height than the layout gives it above the group's first row:
  // the group's controls then move down below it where the group has room for that (after
  // scaling, below), and the whole arrangement grows taller where it has not.
  const auto span = [](const QGroupBox* group) {
    int top = INT_MAX;
    int bottom = 0;
    for (const QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      top = std::min(top, child->y());
      bottom = std::max(bottom, child->y() + child->height());
    }
    return std::pair(top, bottom);
  };
  const QList<QGroupBox*> groups{ui->GroupBox1, ui->GroupBox2, ui->GroupBox3};
  for (const QGroupBox* group : groups) {
    const auto [top, bottom] = span(group);
    const QRect contents = group->contentsRect();
    const double shift = contents.top() - top * scaleY;
    const double room = (contents.bottom() + 1 - bottom) * scaleY;
    if (top > 0 && shift > room) {
      scaleY = std::max(scaleY, static_cast<double>(contents.top()) / top);
    }
  }

  const auto scaled = [scaleX, scaleY](const QRect& r) {
    const int left = static_cast<int>(std::lround(r.left() * scaleX));
    const int top = static_cast<int>(std::lround(r.top() * scaleY));
    const int right = static_cast<int>(std::lround((r.left() + r.width()) * scaleX));
    const int bottom = static_cast<int>(std::lround((r.top() + r.height()) * scaleY));
    return QRect(left, top, right - left, bottom - top);
  };
  for (QWidget* widget : placed) widget->setGeometry(scaled(widget->geometry()));
  for (QGroupBox* group : groups) {
    const auto [top, bottom] = span(group);
    const int shift =
        std::min(group->contentsRect().top() - top, group->contentsRect().bottom() + 1 - bottom);
    if (shift <= 0) continue;
    for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      child->move(child->x(), child->y() + shift);
    }
  }
  const QRect client = scaled(QRect(0, 0, 768, 368));
  ui->ClientArea->setFixedSize(client.size());

  // The link label grows with its text, within the client area.
  QLabel* link = ui->LinkLabel1;
  const QSize hint = link->sizeHint();
  const int room = client.width() - link->x() - link->x();
  link->resize(std::clamp(hint.width(), link->width(), std::max(room, link->width())),
               std::max(hint.height(), link->height()));

  layout()->setSizeConstraint(QLayout::SetFixedSize);
  layout()->activate();
}

void TForm1::CenterOnScreen() {
  const QScreen* shown = screen();
  if (!shown) return;
  const QRect area = shown->availableGeometry();
  move(QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, frameGeometry().size(), area)
           .topLeft());
}

}  // namespace vandrel
