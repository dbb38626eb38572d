#include "window/controls.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QStyleOptionViewItem>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <optional>

#include "flows/simflow.h"

namespace vandrel {

// The size is passed along, so the view needs no terminating zero.
QString FromText(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Characters beyond 0xFF do not survive this conversion.
std::string ToText(const QString& text) { return text.toLatin1().toStdString(); }

// The edit is also the QObject parent, so it deletes the validator with itself and FEdit stays
// valid for the validator's lifetime.
TFieldValidator::TFieldValidator(TField Field, QLineEdit* Edit)
    : QValidator(Edit), FField(Field), FEdit(Edit) {
  Edit->setValidator(this);
  // The line edit validates before it reports the rejection, so FRefusal already holds the reason
  // when the note is filled.
  connect(Edit, &QLineEdit::inputRejected, this, &TFieldValidator::ShowRefusal);
}

// Intermediate is never answered: an edit is either kept or refused at once. The Latin-1 test has
// to come first, because ToText would otherwise change the character before FlowFieldProblem sees
// it.
QValidator::State TFieldValidator::validate(QString& input, int& /*pos*/) const {
  for (const QChar c : input) {
    if (c.unicode() > 0xFF) {
      FRefusal = QStringLiteral("\"%1\" cannot be kept: the setup file holds single-byte "
                                "(Latin-1) text only.")
                     .arg(c);
      return Invalid;
    }
  }
  if (FField == TField::Text) return Acceptable;
  if (const auto problem = FlowFieldProblem(ToText(input), FField == TField::FlowName)) {
    FRefusal = FromText(*problem);
    return Invalid;
  }
  return Acceptable;
}

// The first refusal in a window creates the label and its timer, and later ones from any field
// find them by object name. The unique connection at the end keeps repeated refusals in one field
// from adding further connections.
void TFieldValidator::ShowRefusal() {
  // One note per window, a child laid over the controls just below the field (above it where
  // the window ends first). A tool tip would be a window of its own, which some platforms cannot
  // raise.
  QWidget* host = FEdit->window();
  auto* note = host->findChild<QLabel*>(QStringLiteral("FieldRefusalNote"));
  if (note == nullptr) {
    note = new QLabel(host);
    note->setObjectName(QStringLiteral("FieldRefusalNote"));
    note->setWordWrap(true);
    note->setAutoFillBackground(true);
    note->setFrameShape(QFrame::Box);
    note->setMargin(2);
    note->setForegroundRole(QPalette::ToolTipText);
    note->setBackgroundRole(QPalette::ToolTipBase);
    auto* timer = new QTimer(note);
    timer->setObjectName(QStringLiteral("FieldRefusalTimer"));
    timer->setSingleShot(true);
    timer->setInterval(6000);
    connect(timer, &QTimer::timeout, note, &QLabel::hide);
  }
  note->setText(FRefusal);
  const QPoint below = FEdit->mapTo(host, QPoint(0, FEdit->height()));
  // At least as wide as the field, and up to 320 pixels where the window has room to the right. A
  // field 150 wide at x = 100 in a window 400 wide gives max(150, min(320, 300)) = 300.
  const int width = std::max(FEdit->width(), std::min(320, host->width() - below.x()));
  // With word wrap the height depends on both text and width, so it is asked for after both are
  // settled.
  const int height = note->heightForWidth(width);
  // With the field's bottom at 280, a note 40 high and a window 300 high, 320 does not fit. A
  // field 24 high then puts the note's top at 280 - 24 - 40 = 216.
  const int top = below.y() + height <= host->height() ? below.y()
                                                       : below.y() - FEdit->height() - height;
  note->setGeometry(below.x(), std::max(top, 0), width, height);
  note->show();
  // Brings the note above sibling widgets that would otherwise cover it.
  note->raise();
  // Starting a running timer restarts it, so a new refusal is shown for its full time.
  note->findChild<QTimer*>(QStringLiteral("FieldRefusalTimer"))->start();
  // Gone once the user leaves the field.
  connect(FEdit, &QLineEdit::editingFinished, note, &QLabel::hide, Qt::UniqueConnection);
}

namespace {

// A decimal integer: one optional sign, then digits to the end; beyond 32 bits the nearest
// 32-bit integer.
std::optional<int> DecimalValue(const QString& text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // The empty text and a lone sign have no digits and are not integers.
  if (i == text.size()) return std::nullopt;
  // Growth stops once the magnitude exceeds 2147483648, so it peaks at 21474836489 and cannot
  // overflow 64 bits. "99999999999" stops at 9999999999 and is clamped to 2147483647. The digits
  // after that point are still checked, so a stray character late in the text makes it no number.
  long long magnitude = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    // Past the 32-bit range the magnitude stops growing, and the value is clamped below.
    if (magnitude <= -static_cast<long long>(INT_MIN)) magnitude = magnitude * 10 + (c - u'0');
  }
  const long long value = negative ? -magnitude : magnitude;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

// --- TSpinEdit -----------------------------------------------------------------------------

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  // The text is the state; without keyboard tracking the base class never tries to interpret it
  // as a value of its own.
  setKeyboardTracking(false);
  // Set before the connection below, so construction raises no changed().
  lineEdit()->setText(QStringLiteral("0"));
  connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::changed);
}

// Read through Clamp: text typed beyond the range counts as the range's end even before the
// field is left, as F5 or a save key reads it while the field still has the focus.
int TSpinEdit::value() const { return Clamp(DecimalValue(text()).value_or(FMinValue)); }

bool TSpinEdit::isNumber() const { return DecimalValue(text()).has_value(); }

// An equal text raises no changed(), but an equal value may: setting 5 over "+5" rewrites the text
// to "5".
void TSpinEdit::setValue(int value) { lineEdit()->setText(QString::number(Clamp(value))); }

// Takes 64 bits so that a sum beyond the int range arrives intact and can be cut to the nearest
// end.
int TSpinEdit::Clamp(long long value) const {
  if (bounded()) {
    if (value < FMinValue) return FMinValue;
    if (value > FMaxValue) return FMaxValue;
  }
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Added in 64 bits: one step up from 2147483647 in an unbounded field gives 2147483648, which
// clamps back. Text that is no number steps from the minimum, so in a range of 1 to 10 an empty
// field steps up to 2.
void TSpinEdit::stepBy(int steps) { setValue(Clamp(static_cast<long long>(value()) + steps)); }

// Both buttons stay enabled at the ends of the range, where clamping leaves the value as it is.
QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
  return StepUpEnabled | StepDownEnabled;
}

// Looks at characters, not at their order: "1-2" and the empty text are acceptable here, and
// value() then reads them as the minimum. This lets the user pass through unfinished texts while
// typing.
QValidator::State TSpinEdit::validate(QString& input, int& /*pos*/) const {
  const QString separator = locale().decimalPoint();
  for (qsizetype i = 0; i < input.size(); ++i) {
    const QChar c = input[i];
    // isDigit also accepts digits of other scripts, which DecimalValue cannot read.
    if (c.isDigit() && c.unicode() < 0x80) continue;
    if (c == u'+' || c == u'-') continue;
    if (QStringView(input).mid(i).startsWith(separator)) {
      // A separator may be longer than one code unit. The index moves to its last one, and the
      // loop's own increment steps past it.
      i += separator.size() - 1;
      continue;
    }
    return QValidator::Invalid;
  }
  return QValidator::Acceptable;
}

void TSpinEdit::fixup(QString& /*input*/) const {}

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
  QAbstractSpinBox::focusOutEvent(event);
  if (bounded()) {
    // Text that is no number counts as the minimum. In a range of 1 to 10, leaving the field turns
    // "50" into "10", while an empty text already counts as 1 and stays empty.
    const int current = DecimalValue(text()).value_or(FMinValue);
    const int clamped = Clamp(current);
    if (clamped != current) setValue(clamped);
  }
}

QSize TSpinEdit::sizeHint() const {
  // Polishing applies the style's font, which the measurements below depend on.
  ensurePolished();
  const QFontMetrics metrics = fontMetrics();
  int width = 0;
  // Either end may be the wider one, as with -100 and 99. An unbounded field has no such ends, so
  // its present text is measured and the hint changes with it.
  if (bounded()) {
    width = std::max(metrics.horizontalAdvance(QString::number(FMinValue)),
                     metrics.horizontalAdvance(QString::number(FMaxValue)));
  } else {
    width = metrics.horizontalAdvance(text());
  }
  width += metrics.horizontalAdvance(u' ') + 2;  // room for the cursor
  const int height = lineEdit()->sizeHint().height();
  QStyleOptionSpinBox option;
  initStyleOption(&option);
  // The style adds the room for the frame and the buttons around the contents.
  return style()->sizeFromContents(QStyle::CT_SpinBox, &option, QSize(width, height), this);
}

QSize TSpinEdit::minimumSizeHint() const { return sizeHint(); }

// --- TComboBox -----------------------------------------------------------------------------

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
  // QComboBox emits activated for a user's choice, not for setCurrentIndex, so setItemIndex stays
  // silent.
  connect(this, &QComboBox::activated, this, [this] { emit changed(); });
}

void TComboBox::setItemIndex(int index) {
  setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

// --- TCheckListBox -------------------------------------------------------------------------

class TCheckListBox::TProgramChange {
 public:
  // A scope guard: the signal handlers stay quiet while one is alive. A count instead of a flag
  // lets guarded calls nest, and the destructor lowers it on every way out.
  explicit TProgramChange(TCheckListBox& list) : FList(list) { ++FList.FProgramChanges; }
  ~TProgramChange() { --FList.FProgramChanges; }
  // A copy would lower the count a second time.
  TProgramChange(const TProgramChange&) = delete;
  TProgramChange& operator=(const TProgramChange&) = delete;

 private:
  TCheckListBox& FList;
};

TCheckListBox::TCheckListBox(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // This runs inside the call that moves the row, so a guard held by that call is still counted.
  connect(this, &QListWidget::currentRowChanged, this, [this] {
    if (FProgramChanges == 0) emit selectionClicked();
  });
  connect(model(), &QAbstractItemModel::dataChanged, this, &TCheckListBox::CheckDataChanged);
}

void TCheckListBox::setItemIndex(int index) {
  TProgramChange change(*this);
  if (index >= 0 && index < count()) {
    setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
  } else {
    // Selection and current item are separate in Qt. Clearing the selection alone would leave the
    // current row, which itemIndex() reports.
    clearSelection();
    setCurrentIndex(QModelIndex());
  }
}

void TCheckListBox::clearItems() {
  // Emptying the list can change the current row, which would otherwise pass for a user's move.
  TProgramChange change(*this);
  clear();
}

void TCheckListBox::addItem(const QString& text, bool checked) {
  TProgramChange change(*this);
  auto* item = new QListWidgetItem(text);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  // Setting a state, even Unchecked, gives the item check data, without which no box is drawn.
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  // Qualified because this class's own addItem hides the base class's.
  QListWidget::addItem(item);
}

QString TCheckListBox::itemText(int index) const {
  // item() answers null for an index outside the list, so such an index reads as an empty text.
  const QListWidgetItem* entry = item(index);
  return entry ? entry->text() : QString();
}

void TCheckListBox::setItemText(int index, const QString& text) {
  TProgramChange change(*this);
  if (QListWidgetItem* entry = item(index)) entry->setText(text);
}

bool TCheckListBox::checked(int index) const {
  const QListWidgetItem* entry = item(index);
  return entry && entry->checkState() == Qt::Checked;
}

void TCheckListBox::setChecked(int index, bool checked) {
  // A changed check state raises dataChanged, which CheckDataChanged would report as the user's
  // toggle without this guard.
  TProgramChange change(*this);
  if (QListWidgetItem* entry = item(index))
    entry->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Fills in a style option for the item and asks the style for the box's place in it. An index
// outside the list gives a null rectangle.
QRect TCheckListBox::checkBoxRect(int index) const {
  const QListWidgetItem* entry = item(index);
  if (!entry) return {};
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualItemRect(entry);
  // The style leaves space for a check box only when the option says that there is one.
  option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.checkState = entry->checkState();
  option.text = entry->text();
  return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
}

QSize TCheckListBox::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  const QStyle* shown = style();
  const int frame = 2 * frameWidth();
  // Sixteen average characters for the names, then the check box, a scroll bar, two characters of
  // spacing and the frame on both sides.
  const int width = 16 * metrics.averageCharWidth() +
                    shown->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
                    shown->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) +
                    2 * metrics.averageCharWidth() + frame;
  // Eight rows with 4 pixels of spacing each: a font 16 high and a frame of 1 pixel give 8 * 20 +
  // 2 = 162.
  return {width, 8 * (metrics.height() + 4) + frame};
}

void TCheckListBox::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason reason = event->reason();
  // Emitted before the base class handles the event, so listeners hear of the focus first.
  if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
    emit focusEntered();
  }
  QListWidget::focusInEvent(event);
}

QItemSelectionModel::SelectionFlags TCheckListBox::selectionCommand(const QModelIndex& index,
                                                                    const QEvent* event) const {
  // The selection follows the current item and is never cleared or toggled by the user.
  if (!index.isValid()) return QItemSelectionModel::NoUpdate;
  // The press has already selected the item, so the release has nothing to add.
  if (event && event->type() == QEvent::MouseButtonRelease) return QItemSelectionModel::NoUpdate;
  // Keyboard modifiers are not consulted, so a control-click cannot toggle the selection.
  return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

// Turns the model's general change notice into checkToggled(). When the row has to move first, no
// guard is held, so selectionClicked() comes before checkToggled().
void TCheckListBox::CheckDataChanged(const QModelIndex& topLeft, const QModelIndex& /*bottomRight*/,
                                     const QList<int>& roles) {
  if (FProgramChanges > 0) return;
  // An empty role list means that anything may have changed, so it is taken as a possible check
  // change.
  if (!roles.isEmpty() && !roles.contains(Qt::CheckStateRole)) return;
  // A press on a check box has selected its item already; should a toggle ever reach another
  // item, it becomes the selected one first, so the toggled item is always the selected one.
  if (topLeft.row() != currentRow()) setCurrentRow(topLeft.row());
  emit checkToggled();
}

// --- TFittedLabel --------------------------------------------------------------------------

TFittedLabel::TFittedLabel(QWidget* parent) : QLabel(parent) {
  // Plain text keeps characters such as "<" from being read as markup.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Ignored keeps the text's own width from pushing the layout, and Fixed lets the height follow
  // the lines that Fit sets.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  hide();
}

void TFittedLabel::setFullText(const QString& text) {
  FFullText = text;
  setToolTip(text);
  Fit();
  setVisible(!text.isEmpty());
}

void TFittedLabel::setMaxLines(int lines) {
  // Fit needs a limit of at least 1, or its test for the last line would never match.
  FMaxLines = std::max(lines, 1);
  Fit();
}

void TFittedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Fit();
}

void TFittedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // Another font changes where lines break even when the width stays the same.
  if (event->type() == QEvent::FontChange) Fit();
}

void TFittedLabel::Fit() {
  // Before the first layout the width may be zero, and line breaking needs a positive one.
  const int width = std::max(contentsRect().width(), 1);
  // Each line of the text (each warning, say) starts a line of its own.
  const QStringList paragraphs = FFullText.split(QLatin1Char('\n'));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QStringList lines;
  // With a limit of 2, "a\nb\nc" puts "a" on the first line. The second line is then the last one
  // allowed, so it takes "b" and the remaining paragraph and reads "b c".
  for (qsizetype p = 0; p < paragraphs.size() && lines.size() < FMaxLines; ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font());
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The line's length is known only once its width is set, so this comes before textLength()
      // is read.
      line.setLineWidth(width);
      if (lines.size() + 1 == FMaxLines) {
        // The last line that may be shown takes all the rest, elided where it needs more: a
        // single line in the middle, which keeps its start and its end.
        QStringList rest{paragraph.mid(line.textStart())};
        rest << paragraphs.mid(p + 1);
        lines << fontMetrics().elidedText(rest.join(QLatin1Char(' ')).trimmed(),
                                          FMaxLines == 1 ? Qt::ElideMiddle : Qt::ElideRight,
                                          width);
        // The list is now full, which also ends the outer loop once this layout is closed.
        break;
      }
      // Trimming drops the space at which the line was broken.
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  const QString shown = lines.join(QLatin1Char('\n'));
  // A new text can change the label's height and so lead back here through resizeEvent. The same
  // width gives the same lines, and skipping the equal text ends that round.
  if (shown != text()) setText(shown);
}

TScrollArea::TScrollArea(QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // The controls inside take the focus, in their own order; the area itself never does.
  setFocusPolicy(Qt::NoFocus);
  // QScrollArea scrolls to a control that Tab reaches; a mnemonic or a click reaches it too.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && widget() && widget()->isAncestorOf(now)) ensureWidgetVisible(now);
  });
}

void TScrollArea::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // QScrollArea sizes a widget whose layout has a height for its width for the viewport beside
  // the scroll bars already shown, and so keeps them when the area has grown to hold it all.
  QWidget* content = widget();
  if (!content) return;
  const QSize room = maximumViewportSize();
  const bool fits = content->minimumSize().width() <= room.width() &&
                    content->heightForWidth(room.width()) <= room.height() &&
                    content->minimumSize().height() <= room.height();
  const bool barsShown =
      horizontalScrollBar()->isVisibleTo(this) || verticalScrollBar()->isVisibleTo(this);
  if (fits && barsShown) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);  // lays the widget out again, in the whole viewport
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
}

QSize TScrollArea::sizeHint() const {
  const QWidget* content = widget();
  if (!content) return QScrollArea::sizeHint();
  const int frame = 2 * frameWidth();
  return content->sizeHint().expandedTo(content->minimumSize()) + QSize(frame, frame);
}

}  // namespace vandrel
