#include "window/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace vandrel {

namespace {

std::optional<QString> RunFileDialog(std::unique_ptr<QFileDialog>& dialog, QWidget* parent,
                                     QFileDialog::AcceptMode mode, const QString& filter,
                                     const QString& defaultSuffix) {
  if (!dialog) {
    dialog = std::make_unique<QFileDialog>();
    dialog->setAcceptMode(mode);
    // The save dialog keeps QFileDialog's own question before it replaces an existing file.
    dialog->setFileMode(QFileDialog::AnyFile);
  }
  // The dialog outlives any one parent; it is only lent to the window for the time it shows.
  dialog->setParent(parent, dialog->windowFlags());
  dialog->setNameFilter(filter);
  dialog->setDefaultSuffix(defaultSuffix);
  const bool accepted = dialog->exec() == QDialog::Accepted;
  dialog->setParent(nullptr, dialog->windowFlags());
  const QStringList files = dialog->selectedFiles();
  if (!accepted || files.isEmpty()) return std::nullopt;
  return files.first();
}

}  // namespace

TQtDialogs::TQtDialogs() = default;
TQtDialogs::~TQtDialogs() = default;

void TQtDialogs::ShowError(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox::critical(parent, caption, text);
}

TDialogs::TAnswer TQtDialogs::Confirm(QWidget* parent, const QString& caption,
                                      const QString& text) {
  const auto answer = QMessageBox::question(
      parent, caption, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
      QMessageBox::Yes);
  if (answer == QMessageBox::Yes) return TAnswer::Yes;
  if (answer == QMessageBox::No) return TAnswer::No;
  return TAnswer::Cancel;
}

void TQtDialogs::Information(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox::information(parent, caption, text);
}

std::optional<QString> TQtDialogs::GetOpenFileName(QWidget* parent, const QString& filter,
                                                   const QString& defaultSuffix) {
  return RunFileDialog(FOpenDialog, parent, QFileDialog::AcceptOpen, filter, defaultSuffix);
}

std::optional<QString> TQtDialogs::GetSaveFileName(QWidget* parent, const QString& filter,
                                                   const QString& defaultSuffix) {
  return RunFileDialog(FSaveDialog, parent, QFileDialog::AcceptSave, filter, defaultSuffix);
}

bool TQtDialogs::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace vandrel
