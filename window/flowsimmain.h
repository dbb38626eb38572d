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
// uses the flows. The More fields field holds the flow's per-flow fields (flows/flowfields.h) as
// its line does, and says below it why one cannot be sent as soon as it is typed.
//
// A run: Start copies the collector settings into a new sender and hands it FFlows; flow edits
// reach it from its next packet, collector edits wait for the next Start: while it runs, the
// statistics say where its packets go, and that collector edits wait. Once a second the
// statistics lines show the sender's counters and the plot their packets; a sender that failed
// says so in a line of its own from the next tick on, until the next Start. Until then that line
// shows Start's warnings about the setup, if any (flows/setupcheck.h, worded as vandrel-send's).
// Stop (and closing the window) blocks until the sender's thread has ended, then shows the final
// counters.
//
// Files: Save and Save As write the collector settings and the flows to a simulation file, Open
// reads one back. The size patterns' period has no control: the window keeps the period of the
// file it opened (300 s until then) and writes it back. New and Open (from the menu, the command
// line or a file dropped on the window), like closing the window, first offer to save unsaved
// changes (FModified); a Yes whose saving fails or whose Save As dialog is cancelled stops the
// command. The title names the current file and marks unsaved changes ("*lab.vdx – Vandrel").
// New makes an untitled, unchanged setup. Open refuses a name that is no file or a folder (an
// error box; the window keeps its setup), and opens a file with neither a [system] nor a [flows]
// section only after a question; it then shows the setup's warnings at once. New and Open clear
// the statistics and warnings of the setup before. Save As takes the name only once the file is
// written. Every file opened or saved goes first in File > Open Recent; the recent files and the
// window's size and place at closing are kept between sessions (SetSettingsFile).
//
// The controls sit in layouts inside a scroll area: the window opens at its natural size for the
// desktop's font, or on a screen with less room as large as the screen allows, and gives what it
// grows by to the flow list and the plot. The controls never get less than their natural size:
// in a smaller window they scroll (the flow editor stands below the list, so that a screen 800
// pixels wide shows their whole width). A remembered size larger than the screen is made to fit.
//
// An error that escapes an event handler ends that handler and is shown in an error box
// captioned ApplicationTitle; the window goes on. Boxes and dialogs go through a TDialogs.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/dialogs.h"
#include "engine/senderrun.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "flows/threadsafety.h"

class QCloseEvent;
class QDropEvent;
class QMimeData;
class QSettings;
class QTimer;

namespace vandrel {

namespace Ui {
class TForm1;
}


// The application's title: the window's caption and the caption of its error boxes.
inline constexpr char ApplicationTitle[] = "Vandrel";

// The simulation file named on the command line (arguments without the program's name and
// Qt's own options): the first argument that is no option, or after "--" the next one. Empty
// when there is none.
QString FileArgument(const QStringList& Arguments);

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the controls, then runs FormCreate. Without dialogs the window uses TQtDialogs.
  explicit TForm1(std::unique_ptr<TDialogs> dialogs = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Where every window keeps what it remembers between sessions (the recent files, its size
  // and position): the user's settings of Vandrel while FileName is empty, else that INI file
  // (tests keep theirs in a temporary folder). Set before a window is made.
  static void SetSettingsFile(const QString& FileName);
  static QString SettingsFile();
  // File > Open Recent: the files opened or saved last, the latest first, at most this many.
  static constexpr int MaxRecentFiles = 8;
  QStringList RecentFiles() const;

  // The flow list the window owns; shared with a running sender under its Lock.
  TSimFlowList& FlowList() { return *FFlows; }
  // Unsaved changes exist.
  bool Modified() const { return FModified; }
  // The current simulation file; empty when none.
  const QString& FileName() const { return FFileName; }
  // A sender is running (from Start until Stop, whether or not its thread has failed).
  bool Running() const { return FRunning; }

  // Rebuilds the check list from FFlows, keeps the selected position (the last item when the
  // list became shorter) and loads the selected flow into the editor.
  void RefreshFlowList();
  // Loads the editor from Flow. The caller holds FFlows.Lock.
  void FlowToEditor(TSimFlow& Flow) REQUIRES(FFlows->Lock);
  // Writes the editor into Flow. The caller holds FFlows.Lock.
  void EditorToFlow(TSimFlow& Flow) REQUIRES(FFlows->Lock);

  // Event handlers; each also runs where the editor needs it.
  void FormCreate();
  void FormShow();
  // Loads the selected flow into the editor; FModified stays as it was.
  void FlowCheckListClick();
  // Copies the selected item's check mark into its flow; sets FModified when that changed it.
  void FlowCheckListClickCheck();
  void FlowCheckListEnter();       // commits the editor into the selected flow
  void Button3Click();             // Add
  void Button4Click();             // Delete; the last flow stays, and nothing changes then
  // Edit > Undo Delete (Ctrl+Z outside the fields, which undo their own typing): puts the flow
  // deleted last back where it was, selected. New and Open forget it.
  void Undo1Click();
  void Edit8Change();              // the change event of every editor and collector field
  // The user picked a format (or changed the exporter facts): while idle, the statistics show at
  // once what Start would refuse (SetupProblem), with the setup's warnings.
  void ComboBox4Change();
  void LinkLabel1Click();          // opens the maker's web address, if there is one

  // Run control and statistics.
  void Button1Click();  // commits the editor, then Start or Stop
  void ExporterButtonClick();  // the Exporter dialog over the setup's exporter facts
  // Creates the sender with the collector settings and FFlows and starts it. Refuses (an error to
  // the caller) a setup that would send other than it shows: a Speed that is no number or is
  // negative, no collector, a collector port outside 1-65535, the selected flow enabled with a
  // port field empty (EmptyPortProblem), an enabled flow refused by CheckFlowValues or
  // CheckFlowsForFormat. Should
  // that or the start fail, the window is left idle ("Start") and the error goes to the caller.
  void StartSending();
  // Asks the sender to stop, waits for its thread, shows the final counters, destroys it.
  void StopSending();
  // Shows the counters, taking and resetting the per-tick ones; feeds the plot; shows the
  // sender's failure, if any. Nothing while no sender exists. Stop's tick, shorter than a
  // second, shows its counts as rates per second as the plot does (TRatePlot::AddPartial), or,
  // too short to tell a rate, leaves the per-second lines of the last whole second.
  void Timer1Timer();
  void FormClose();    // the window closes: stops a running sender
  void FormDestroy();  // destroys a sender still running, then the flows

  // File and Help menus. A file that cannot be read or written ends the command with its error.
  void New1Click();
  void Load1Click();
  void Save1Click();
  void SaveAs1Click();
  void Exit1Click();  // asks the window to close, as its close box does
  // Shows the first of the help files that exists and can be shown, in a document box: a manual
  // page (*.gz, *.1) as man(1) lays it out, any other file as its text. When none can, an error
  // box names the files it looked for.
  void OnlineHelp1Click();
  // Where Help looks, in order: the manual page installed beside the program
  // (../share/man/man1/vandrel.1.gz from its folder), then, unless built for a package, this
  // build tree's manual page and README.md.
  static QStringList DefaultHelpFiles();
  void SetHelpFiles(const QStringList& Files) { FHelpFiles = Files; }
  // Shows the version, the legal notice and the maker's web address (when there is one), a line
  // each.
  void About1Click();
  // The maker's web address (VANDREL_WEB_ADDRESS): the link label shows the legal notice and a
  // link to it; with none, the notice alone.
  void SetWebAddress(const QString& Address);
  // Asks to save unsaved changes; CanClose is false when the user cancels, or answers Yes and
  // the changes were not saved after all.
  void FormCloseQuery(bool& CanClose);
  // Commits the editor and writes the settings and flows to FileName; clears FModified.
  void SaveConfig(const QString& FileName);
  // Reads FileName (a missing file gives the fallbacks and no flows) into the settings and
  // flows, and shows them; clears FModified. Nothing changes when reading fails. A file that
  // names no collector (TSimFileSections::Collector) shows an empty Collector field, not the
  // reader's fallback, and so saves an empty collector key.
  void LoadConfig(const QString& FileName);
  // The collector and pacing settings as the window's controls hold them, with the pattern
  // period kept from the file: what Save writes and Start runs.
  TSimSettings EditorSettings() const;
  // Opens FileName as Open does once its dialog has answered (OpenConfig), after the offer to
  // save unsaved changes: for the command line's file and a file dropped on the window. An error
  // is shown in the error box.
  void OpenFile(const QString& FileName);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // A simulation file dragged onto the window, or onto one of its edit fields (which would paste
  // its path otherwise), is opened when dropped.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs an event handler; an error that escapes it is shown in the error box once the
  // handler has ended, and the window goes on. Then shows what the handler may have changed:
  // the title and the run's destination.
  void Guard(const std::function<void()>& handler);
  // The title for FFileName with FModified's mark; the statistics' destination line.
  void ShowState();
  void ReportError(const QString& message);
  // Gives the statistics lines room for their longest numbers and makes the controls' natural
  // size at the window's font their minimum, below which they scroll.
  void FitMinimumSize();
  // Makes the window, frame included, no larger than its screen's available area (never below
  // its minimum) and moves it wholly onto that area; with Grow, first at least as large as its
  // natural size.
  void FitOnScreen(bool Grow);
  void SetShortcuts();
  void ConnectEvents();
  void CenterOnScreen();
  // The close query's question, when FModified; true when the command that asks may go on.
  bool QuerySaveChanges();
  // Save and Save As; true when the file was written, false when the dialog was cancelled.
  bool SaveFile();
  bool SaveFileAs();
  // Reads FileName and makes it the current file: throws EFileError for a name that is no file
  // or a folder, asks before a file with neither section (a No or Cancel changes nothing), and
  // shows the opened setup's warnings.
  void OpenConfig(const QString& FileName);
  // The settings of SettingsFile.
  static std::unique_ptr<QSettings> OpenSettings();
  // Puts FileName first among the recent files (its absolute path), or takes it out of them.
  void NoteRecentFile(const QString& FileName);
  void ForgetRecentFile(const QString& FileName);
  // Rebuilds the Open Recent menu from the settings; it is disabled while it has no file.
  void ShowRecentFiles();
  // Opens a recent file as Open does; one that no longer exists leaves the menu.
  void OpenRecentFile(const QString& FileName);
  // Forgets the flow Delete kept for Undo.
  void ForgetDeleted();
  // The folder the file dialogs start in: the current file's; empty when there is none.
  QString FileFolder() const;
  // Opens Address in the desktop's browser, or says that none could.
  void OpenAddress(const QString& Address);
  // The one simulation file (*.vdx) that Data carries; empty when it carries anything else.
  static QString DroppedFile(const QMimeData* Data);
  // Shows Message (empty: none) in the statistics' failure line, in a few lines of its own
  // above the plot; a longer text ends elided, and the whole of it is the line's tool tip.
  void ShowFailure(const QString& Message);
  // Shows the setup's warnings (flows/setupcheck.h) in the failure line, or clears it; without
  // Resolve, what Start would refuse (SetupProblem) comes first. With
  // Resolve (at Start) it first looks the flows' host names up, so that the run sends their
  // addresses, and warns of those that do not resolve; without it (at Open) it looks nothing up.
  void ShowSetupWarnings(bool NetFlowV5, bool Resolve);
  // What Start refuses of the flows and the exporter (CheckFlowValues, the sampling rate, the
  // exporter facts, CheckFlowsForFormat in the picked format), first found; nothing when none.
  std::optional<std::string> SetupProblem() const;
  // Why the selected flow, when enabled, cannot start: a port field that is empty or holds a
  // comment alone, which its value would read as port 0; nothing when none is.
  std::optional<std::string> EmptyPortProblem() const;
  // The more fields (flows/flowfields.h) typed into their field: separated by commas, or by
  // blanks before a NAME= (a value may hold blanks), lower-cased as a flow line's fields are read.
  std::vector<std::string> MoreFieldsTyped() const;
  // Says under the more fields why the flow's records cannot carry them (ReadFlowFields' problem,
  // naming the flow and the field), or nothing; Start refuses such a flow.
  void ShowMoreFieldsProblem();
  // Empties the statistics lines, the plot and the failure line, unless a sender runs: what
  // they show belongs to the setup before.
  void ClearStatistics();

  std::unique_ptr<Ui::TForm1> ui;
  std::unique_ptr<TDialogs> FDialogs;
  QTimer* Timer1 = nullptr;  // owned by the window as its child
  bool FShown = false;       // FormShow has run
  TSimSettings FRunSettings;   // the settings the running sender was started with
  QElapsedTimer FTickClock;    // since the run's start or its latest statistics tick
  TRateReader FRates;          // the run's counters at the latest statistics tick

  bool FRunning = false;                 // a sender is running
  QString FFileName;                     // the current simulation file; empty when none
  bool FModified = false;                // unsaved changes exist
  std::int32_t FPatternPeriod = TSimSettings{}.PatternPeriod;  // as the latest Open read it
  std::int64_t FSamplingRate = TSimSettings{}.SamplingRate;    // as the latest Open read it
  TExporterFacts FExporter;  // as the latest Open read it or the Exporter dialog left it
  // The sections the latest Open found; none after New or Save.
  std::optional<TSimFileSections> FOpenedSections;
  std::unique_ptr<TSimFlowList> FFlows;  // owned; destroyed after FSender
  std::unique_ptr<TSimFlow> FDeleted;    // the flow deleted last, for Undo; none after New, Open
  int FDeletedIndex = 0;                 // where it stood
  std::unique_ptr<TSenderRun> FSender;  // the running sender; none when idle
  QStringList FHelpFiles = DefaultHelpFiles();  // where Help looks, in order
  QString FWebAddress;  // the maker's web address; empty when there is none
};

}  // namespace vandrel
