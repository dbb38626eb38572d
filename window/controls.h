// The window's controls where Qt's own widgets behave otherwise than the flow editor relies on.
//
// Every difference between a Qt widget and the behaviour the editor needs is mended here and
// nowhere else: the spin edit whose text is its state, the drop-down whose change event is the
// user's pick only, the check list whose events come from the user only, and the single-byte
// text that every edit field holds, the scroll area that asks for all of its content. All of them
// live on the window's thread.
#pragma once

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QString>
#include <QValidator>
#include <string>
#include <string_view>

namespace vandrel {

// The window's text is single-byte (Latin-1), as the flows and files keep it.
QString FromText(std::string_view text);
std::string ToText(const QString& text);

// The validator of an edit field: refuses what the field's text cannot carry into a flow or a
// file (FlowFieldProblem, flows/simflow.h, for the flow's fields; characters beyond single-byte
// text for every field) and says why in a note just below the field (the window's child
// "FieldRefusalNote", one for all fields) whenever the user's typing or pasting is refused. The
// note goes when the user leaves the field, or after six seconds. The validator is the field's
// child and its validator.
class TFieldValidator : public QValidator {
  Q_OBJECT
 public:
  enum class TField {
    Text,      // a setting of the file's [system] section: single-byte text
    FlowName,  // a flow's name
    FlowValue  // any other field of a flow
  };
  TFieldValidator(TField Field, QLineEdit* Edit);

  State validate(QString& input, int& pos) const override;

 private:
  void ShowRefusal();

  TField FField;
  QLineEdit* FEdit;          // borrowed: the parent
  mutable QString FRefusal;  // set by validate, which QLineEdit calls as a const function
};

// An edit field for a 32-bit integer with up and down buttons that step by 1.
//
// The text is the state. value() reads it as a decimal integer, one beyond 32 bits as the 32-bit
// integer nearest to it (2147483647 for a larger one); text that is not an integer (the empty
// text included) reads as minimum(). Typed characters other than digits, "+", "-" and the
// decimal separator are refused. When minimum and maximum differ, value() reads text outside
// the range as the nearer end of it (whether or not the field still has the focus), setValue()
// and stepping clamp into the range, and leaving the field shows the clamped value; when both are equal the field is unbounded
// (32-bit, stepping saturates). changed() fires whenever the text changes, typed or set.
class TSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
  Q_PROPERTY(int maximum READ maximum WRITE setMaximum)
  Q_PROPERTY(int value READ value WRITE setValue)

 public:
  explicit TSpinEdit(QWidget* parent = nullptr);

  int minimum() const { return FMinValue; }
  int maximum() const { return FMaxValue; }
  void setMinimum(int value) { FMinValue = value; }
  void setMaximum(int value) { FMaxValue = value; }
  bool bounded() const { return FMinValue != FMaxValue; }

  int value() const;
  void setValue(int value);
  // The text is a decimal integer (one beyond 32 bits included), which value() reads as it is
  // or, beyond 32 bits, as the nearest 32-bit integer.
  bool isNumber() const;

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void changed();

 protected:
  StepEnabled stepEnabled() const override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int Clamp(long long value) const;

  int FMinValue = 0;
  int FMaxValue = 0;
};

// A drop-down list of fixed items: one of them or none.
//
// setItemIndex() with an index outside the items selects none, and itemIndex() then answers -1;
// the text of no selection is empty. changed() fires only when the user picks an item (with the
// mouse, the keyboard or the wheel, the same item again included), never for program changes.
class TComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TComboBox(QWidget* parent = nullptr);

  int itemIndex() const { return currentIndex(); }
  void setItemIndex(int index);

 signals:
  void changed();
};

// A list of items with a check box each and exactly one selected item while it holds any.
//
// The selected item is the current row. The events come from the user only; whatever the
// program sets through this interface (items, texts, checks, the selection) raises none of them:
//   selectionClicked()  the user moved the selection with the mouse or the keyboard;
//   checkToggled()      the user toggled the selected item's check mark, by a press on its check
//                       box (the press selects the item first) or by the space key;
//   focusEntered()      the list received the keyboard focus; on a mouse click it comes before
//                       the click moves the selection. Reactivating the window or closing a menu
//                       gives the focus back without this event.
// The user cannot take the selection away: a click on empty space or a control-click keeps it.
class TCheckListBox : public QListWidget {
  Q_OBJECT
 public:
  explicit TCheckListBox(QWidget* parent = nullptr);

  // -1 when nothing is selected.
  int itemIndex() const { return currentRow(); }
  // Selects the item; an index outside the items selects none.
  void setItemIndex(int index);

  void clearItems();
  void addItem(const QString& text, bool checked);
  QString itemText(int index) const;
  void setItemText(int index, const QString& text);
  bool checked(int index) const;
  void setChecked(int index, bool checked);

  // Where item index's check box is drawn, in viewport coordinates.
  QRect checkBoxRect(int index) const;

  // Room for a few names of a usual length, in the list's font.
  QSize sizeHint() const override;

 signals:
  void selectionClicked();
  void checkToggled();
  void focusEntered();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;

 private:
  class TProgramChange;
  void CheckDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                        const QList<int>& roles);

  int FProgramChanges = 0;  // > 0 while the program changes the list
};

// A label for a text of any length: it takes the width its layout gives it, never the width its
// text would want, and shows the text broken into at most maxLines() lines there, at word
// boundaries where it can (anywhere in a word too long for a line, such as a host name), each
// line of the text starting a line of its own; a text
// that needs still more lines ends its last line in an ellipsis (a single line is elided in the
// middle, keeping its start and end). The whole text is its tool tip.
// An empty text hides the label, so that it takes no room.
class TFittedLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(int maxLines READ maxLines WRITE setMaxLines)

 public:
  explicit TFittedLabel(QWidget* parent = nullptr);

  const QString& fullText() const { return FFullText; }
  void setFullText(const QString& text);
  int maxLines() const { return FMaxLines; }
  void setMaxLines(int lines);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Fit();

  QString FFullText;
  int FMaxLines = 1;
};

// The scroll area that holds the window's controls. Its widget is resizable, and its natural
// size is the whole of the widget's natural size (QScrollArea's own stops at 36 by 24 lines), so
// that a window opens showing every control and scrolls only where the screen has less room.
// A control inside that gets the focus, however it gets it, is scrolled into view.
class TScrollArea : public QScrollArea {
  Q_OBJECT
 public:
  explicit TScrollArea(QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace vandrel
