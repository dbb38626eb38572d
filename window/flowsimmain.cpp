#include "flowsimmain.h"

#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>

#include "controls.h"
#include "randomsource.h"
#include "tflowsender.h"
#include "ui_flowsimmain.h"
#include "vandrelconfig.h"

namespace vandrel {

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

  for (QLineEdit* edit :
       {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit8}) {
    edit->setValidator(new TLatin1Validator(edit));
  }

  const QString notice = QString::fromUtf8(LegalNotice).toHtmlEscaped();
  const QString address = QString::fromUtf8(WebAddress).toHtmlEscaped();
  ui->LinkLabel1->setText(QStringLiteral("%1 <a href=\"%2\">%2</a>").arg(notice, address));

  FitToFont();
  ConnectEvents();
  ui->FlowCheckList->setFocus();
  FormCreate();
}

TForm1::~TForm1() {
  // The controls outlive this object's fields while QWidget destroys them; a change event
  // raised on the way must not reach a handler any more.
  for (QObject* child : findChildren<QObject*>()) disconnect(child, nullptr, this, nullptr);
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
       {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit8}) {
    on(edit, &QLineEdit::textChanged, &TForm1::Edit8Change);
  }
  for (TSpinEdit* spin : {ui->SpinEdit3, ui->SpinEdit4, ui->speed, ui->sport}) {
    on(spin, &TSpinEdit::changed, &TForm1::Edit8Change);
  }
  for (TComboBox* combo : {ui->ComboBox1, ui->ComboBox2, ui->ComboBox3}) {
    on(combo, &TComboBox::changed, &TForm1::Edit8Change);
  }
  on(ui->LinkLabel1, &QLabel::linkActivated, &TForm1::LinkLabel1Click);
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
    std::scoped_lock lock(FFlows->Lock);
    FFlows->Add(std::make_unique<TSimFlow>());
  }
  RefreshFlowList();
  FModified = false;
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
    for (int k = 0; k < FFlows->Count(); ++k) {
      const TSimFlow& flow = FFlows->Flows(k);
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
}

void TForm1::FlowCheckListClick() {
  const int index = ui->FlowCheckList->itemIndex();
  if (index < 0) return;
  std::scoped_lock lock(FFlows->Lock);
  FlowToEditor(FFlows->Flows(index));
}

void TForm1::FlowCheckListEnter() {
  TCheckListBox& list = *ui->FlowCheckList;
  const int index = list.itemIndex();
  if (index < 0) return;
  std::scoped_lock lock(FFlows->Lock);
  EditorToFlow(FFlows->Flows(index));
  list.setItemText(index, ui->Edit8->text());
}

void TForm1::FlowCheckListClickCheck() {
  const TCheckListBox& list = *ui->FlowCheckList;
  const int index = list.itemIndex();
  if (index < 0) return;
  std::scoped_lock lock(FFlows->Lock);
  FFlows->Flows(index).Enabled = list.checked(index);
}

void TForm1::Button3Click() {
  FlowCheckListEnter();
  int index = 0;
  {
    std::scoped_lock lock(FFlows->Lock);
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
      std::scoped_lock lock(FFlows->Lock);
      FFlows->Delete(index);
    }
    RefreshFlowList();
  }
  FModified = true;
}

void TForm1::Edit8Change() { FModified = true; }

void TForm1::LinkLabel1Click() { FDialogs->OpenUrl(QUrl(QString::fromUtf8(WebAddress))); }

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
