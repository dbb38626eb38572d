#include "window/dialogs.h"

#include "window/exporterdialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "window/exporterdialog.h"

namespace vandrel {

namespace {

std::optional<QString> RunFileDialog(QString& lastFolder, QWidget* parent,
                                     QFileDialog::AcceptMode mode, const QString& filter,
                                     const QString& defaultSuffix, const QString& folder) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(mode);
  // The save dialog keeps QFileDialog's own question before it replaces an existing file.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(filter);
  dialog.setDefaultSuffix(defaultSuffix);
  const QString start = folder.isEmpty() ? lastFolder : folder;
  if (!start.isEmpty()) dialog.setDirectory(start);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  // A name typed and taken with Return may leave its completion's pop-up open; it would stay
  // over the window and take the next click.
  for (const QCompleter* completer : dialog.findChildren<QCompleter*>()) {
    if (QWidget* popup = completer->popup()) popup->hide();
  }
  lastFolder = dialog.directory().absolutePath();
  const QStringList files = dialog.selectedFiles();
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

TDialogs::TAnswer TQtDialogs::AskSave(QWidget* parent, const QString& caption,
                                      const QString& text) {
  QMessageBox box(QMessageBox::Question, caption, text,
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
  box.setDefaultButton(QMessageBox::Save);
  box.button(QMessageBox::Save)->setText(QStringLiteral("&Save"));
  box.button(QMessageBox::Discard)->setText(QStringLiteral("Do&n't Save"));
  box.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
  const int answer = box.exec();
  if (answer == QMessageBox::Save) return TAnswer::Yes;
  if (answer == QMessageBox::Discard) return TAnswer::No;
  return TAnswer::Cancel;
}

void TQtDialogs::Information(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox::information(parent, caption, text);
}

std::optional<QString> TQtDialogs::GetOpenFileName(QWidget* parent, const QString& filter,
                                                   const QString& defaultSuffix,
                                                   const QString& folder) {
  return RunFileDialog(FOpenFolder, parent, QFileDialog::AcceptOpen, filter, defaultSuffix,
                       folder);
}

std::optional<QString> TQtDialogs::GetSaveFileName(QWidget* parent, const QString& filter,
                                                   const QString& defaultSuffix,
                                                   const QString& folder) {
  return RunFileDialog(FSaveFolder, parent, QFileDialog::AcceptSave, filter, defaultSuffix,
                       folder);
}

bool TQtDialogs::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

void TQtDialogs::ShowDocument(QWidget* parent, const QString& caption, const QString& text) {
  QDialog dialog(parent);
  dialog.setWindowTitle(caption);
  auto* view = new QPlainTextEdit(text, &dialog);
  view->setReadOnly(true);
  view->setLineWrapMode(QPlainTextEdit::NoWrap);
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(view);
  layout->addWidget(buttons);
  // Room for a manual page's 80 columns where the screen has it.
  const QFontMetrics metrics(view->font());
  QSize size(metrics.horizontalAdvance(QString(84, QLatin1Char('m'))), 40 * metrics.height());
  if (const QScreen* screen = parent ? parent->screen() : nullptr) {
    size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  }
  dialog.resize(size);
  dialog.exec();
}

bool TQtDialogs::EditExporter(QWidget* parent, TExporterFacts& Facts,
                              std::int64_t& SamplingRate) {
  TExporterDialog dialog(*this, parent);
  dialog.SetFacts(Facts);
  dialog.SetSamplingRate(SamplingRate);
  if (dialog.exec() != QDialog::Accepted) return false;
  Facts = dialog.Facts();
  SamplingRate = *dialog.SamplingRate();
  return true;
}

}  // namespace vandrel
