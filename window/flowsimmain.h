// The main window: the flow list and its editor, the collector settings, Start/Stop, the
// statistics and the menus.
//
// TForm1 owns the flow list FFlows for its whole life and, while a run is active, the sender
// FSender, which borrows FFlows. Every operation runs on the window's thread. The window holds
// FFlows.Lock whenever it changes the list or a flow and while it loads the editor from a flow;
// it never holds it across a call that takes it again, nor while it waits for the sender.
//
// The flow editor: the check list shows one item per flow; the fields show the selected flow as
// last loaded plus whatever was typed since. Typed changes reach the flow when the editor is
// committed (FlowCheckListEnter): when the list gets the focus and before every command that
// uses the flows.
//
// An error that escapes an event handler ends that handler and is shown in an error box
// captioned ApplicationTitle; the window goes on. Boxes and dialogs go through a TDialogs.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>

#include "dialogs.h"
#include "simflow.h"

class QTimer;

namespace vandrel {

namespace Ui {
class TForm1;
}

class tflowsender;

// The application's title: the window's caption and the caption of its error boxes.
inline constexpr char ApplicationTitle[] = "Vandrel";

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the controls, then runs FormCreate. Without dialogs the window uses TQtDialogs.
  explicit TForm1(std::unique_ptr<TDialogs> dialogs = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // The flow list the window owns; shared with a running sender under its Lock.
  TSimFlowList& FlowList() { return *FFlows; }
  // Unsaved changes exist.
  bool Modified() const { return FModified; }
  // The current simulation file; empty when none.
  const QString& FileName() const { return FFileName; }

  // Rebuilds the check list from FFlows, keeps the selected position (the last item when the
  // list became shorter) and loads the selected flow into the editor.
  void RefreshFlowList();
  // Loads the editor from Flow. The caller holds FFlows.Lock.
  void FlowToEditor(TSimFlow& Flow);
  // Writes the editor into Flow. The caller holds FFlows.Lock.
  void EditorToFlow(TSimFlow& Flow);

  // Event handlers; each also runs where the editor needs it.
  void FormCreate();
  void FormShow();
  void FlowCheckListClick();       // loads the selected flow into the editor
  void FlowCheckListClickCheck();  // copies the selected item's check mark into its flow
  void FlowCheckListEnter();       // commits the editor into the selected flow
  void Button3Click();             // Add
  void Button4Click();             // Delete
  void Edit8Change();              // the change event of every editor and collector field
  void LinkLabel1Click();          // opens the maker's web address

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Runs an event handler; an error that escapes it is shown in the error box once the
  // handler has ended, and the window goes on.
  void Guard(const std::function<void()>& handler);
  void ReportError(const QString& message);
  // Widens and heightens the arrangement where the desktop's font needs more room than the
  // 96-dpi layout gives it, so that no caption or value is clipped.
  void FitToFont();
  void ConnectEvents();
  void CenterOnScreen();

  std::unique_ptr<Ui::TForm1> ui;
  std::unique_ptr<TDialogs> FDialogs;
  QTimer* Timer1 = nullptr;  // owned by the window as its child
  bool FShown = false;       // FormShow has run

  bool FRunning = false;                 // a sender is running
  QString FFileName;                     // the current simulation file; empty when none
  bool FModified = false;                // unsaved changes exist
  std::unique_ptr<TSimFlowList> FFlows;  // owned; destroyed after FSender
  std::unique_ptr<tflowsender> FSender;  // the running sender; none when idle
};

}  // namespace vandrel
