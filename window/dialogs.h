// The window's modal boxes, file dialogs and browser calls, behind one small interface.
//
// The window asks every question and shows every message through a TDialogs it owns, so that
// a test can hand it a fake that answers in advance and never blocks on a modal box. TQtDialogs
// is the real one. Used on the window's thread only.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

#include "flows/exporterfacts.h"

class QWidget;

namespace vandrel {

class TDialogs {
 public:
  enum class TAnswer { Yes, No, Cancel };

  TDialogs() = default;
  virtual ~TDialogs() = default;
  TDialogs(const TDialogs&) = delete;
  TDialogs& operator=(const TDialogs&) = delete;

  // An error box with an OK button.
  virtual void ShowError(QWidget* parent, const QString& caption, const QString& text) = 0;
  // A confirmation box with the buttons Yes, No and Cancel; closing the box answers Cancel.
  virtual TAnswer Confirm(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The question whether to save unsaved changes: Confirm's box with the buttons named for what
  // they do, Save (Yes), Don't Save (No) and Cancel. Confirm unless a dialog names them.
  virtual TAnswer AskSave(QWidget* parent, const QString& caption, const QString& text) {
    return Confirm(parent, caption, text);
  }
  // An information box with an OK button.
  virtual void Information(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The open-file and the save-file dialog. Filter is in Qt's form ("Description (*.ext)");
  // DefaultSuffix is appended to a name given without an extension. Each dialog starts in
  // Folder, or, when Folder is empty, in the folder of its own last use. The open dialog
  // accepts a name that does not exist; the save dialog asks before it replaces an existing
  // file, and a No there leaves the dialog open for another name. No value when cancelled.
  virtual std::optional<QString> GetOpenFileName(QWidget* parent, const QString& filter,
                                                 const QString& defaultSuffix,
                                                 const QString& folder) = 0;
  virtual std::optional<QString> GetSaveFileName(QWidget* parent, const QString& filter,
                                                 const QString& defaultSuffix,
                                                 const QString& folder) = 0;
  // Opens an address in the desktop's default browser; false when that failed.
  virtual bool OpenUrl(const QUrl& url) = 0;
  // A box that shows a long plain text (a manual page) in a scrolling, read-only view, with a
  // Close button.
  virtual void ShowDocument(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The Exporter dialog (window/exporterdialog.h) over Facts and sFlow's SamplingRate: true with
  // the edited ones in Facts and SamplingRate after OK (which takes only what can be sent), false
  // and both untouched when cancelled.
  virtual bool EditExporter(QWidget* parent, TExporterFacts& Facts, std::int64_t& SamplingRate) = 0;
};

// Qt's message boxes, file dialogs and the desktop services. Each file dialog is made afresh
// for every use and gone when it has answered, its name completion's pop-up with it, so that
// nothing of it stays over the window; what it keeps between uses is its folder.
class TQtDialogs : public TDialogs {
 public:
  TQtDialogs();
  ~TQtDialogs() override;

  void ShowError(QWidget* parent, const QString& caption, const QString& text) override;
  TAnswer Confirm(QWidget* parent, const QString& caption, const QString& text) override;
  TAnswer AskSave(QWidget* parent, const QString& caption, const QString& text) override;
  void Information(QWidget* parent, const QString& caption, const QString& text) override;
  std::optional<QString> GetOpenFileName(QWidget* parent, const QString& filter,
                                         const QString& defaultSuffix,
                                         const QString& folder) override;
  std::optional<QString> GetSaveFileName(QWidget* parent, const QString& filter,
                                         const QString& defaultSuffix,
                                         const QString& folder) override;
  bool OpenUrl(const QUrl& url) override;
  void ShowDocument(QWidget* parent, const QString& caption, const QString& text) override;
  bool EditExporter(QWidget* parent, TExporterFacts& Facts, std::int64_t& SamplingRate) override;

 private:
  QString FOpenFolder;  // where OpenDialog1 was last used
  QString FSaveFolder;  // where SaveDialog1 was last used
};

}  // namespace vandrel
