// The main window with fake dialogs, driven as a user drives it: clicks on the list's items and
// check boxes, typing into the fields, focus moving between them. A test class derives from
// TWindowFixture, calls CreateForm in its init() and DestroyForm in its cleanup().
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>

#include "window/controls.h"
#include "fakedialogs.h"
#include "window/flowsimmain.h"

namespace vandrel {

class TWindowFixture : public QObject {
 protected:
  // Fails the test on any warning; shows the window and waits until it is active.
  void CreateForm();
  void DestroyForm();

  template <class T>
  T* Control(const char* name) {
    T* control = FForm->findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }
  TCheckListBox* List() { return Control<TCheckListBox>("FlowCheckList"); }
  // Reads a flow, as the window's thread may without the list's Lock.
  const TSimFlow& Flow(int index) { return std::as_const(FForm->FlowList()).Flows(index); }
  QString Line(int index) { return QString::fromStdString(Flow(index).SaveToString()); }
  QString Name(int index) { return QString::fromStdString(Flow(index).Name); }
  // What a control shows: a drop-down's text, any other control's text property.
  QString Shown(const char* name);

  // Replaces the flows as opening a file does, and shows them.
  void SetFlows(const QStringList& lines);
  void ClickItem(int row);
  void ClickCheckBox(int row);
  void Click(const char* name);
  // Clicks into the field, selects all of its text and types over it.
  void TypeInto(const char* name, const QString& text);
  // The user leaves the editor for the list: the focus arriving there commits the editor.
  void Commit();
  // Picks a menu item as the user does.
  void Trigger(const char* action);

  std::unique_ptr<TForm1> FForm;
  TFakeDialogs* FDialogs = nullptr;  // owned by FForm
};

}  // namespace vandrel
