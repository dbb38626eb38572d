// A TDialogs that answers in advance and records what the window showed.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <utility>

#include "window/dialogs.h"

namespace vandrel {

class TFakeDialogs : public TDialogs {
 public:
  struct TMessage {
    QString Caption;
    QString Text;
  };
  struct TFileDialog {
    QString Kind;  // "open" or "save"
    QString Filter;
    QString DefaultSuffix;
    QString Folder;
  };

  void ShowError(QWidget* /*parent*/, const QString& caption, const QString& text) override {
    Errors.push_back({caption, text});
  }
  TAnswer Confirm(QWidget* /*parent*/, const QString& caption, const QString& text) override {
    Questions.push_back({caption, text});
    return Answers.isEmpty() ? TAnswer::Cancel : Answers.takeFirst();
  }
  void Information(QWidget* /*parent*/, const QString& caption, const QString& text) override {
    Informations.push_back({caption, text});
  }
  std::optional<QString> GetOpenFileName(QWidget* /*parent*/, const QString& filter,
                                         const QString& defaultSuffix,
                                         const QString& folder) override {
    FileDialogs.push_back({QStringLiteral("open"), filter, defaultSuffix, folder});
    return std::exchange(NextOpenFile, std::nullopt);
  }
  std::optional<QString> GetSaveFileName(QWidget* /*parent*/, const QString& filter,
                                         const QString& defaultSuffix,
                                         const QString& folder) override {
    FileDialogs.push_back({QStringLiteral("save"), filter, defaultSuffix, folder});
    return std::exchange(NextSaveFile, std::nullopt);
  }
  bool OpenUrl(const QUrl& url) override {
    OpenedUrls.push_back(url);
    return BrowserOpens;
  }
  void ShowDocument(QWidget* /*parent*/, const QString& caption, const QString& text) override {
    Documents.push_back({caption, text});
  }
  bool EditExporter(QWidget* /*parent*/, TExporterFacts& Facts,
                    std::int64_t& SamplingRate) override {
    ExporterShown.push_back(Facts);
    SamplingRatesShown.push_back(SamplingRate);
    if (!NextExporter && !NextSamplingRate) return false;
    if (NextExporter) Facts = *std::exchange(NextExporter, std::nullopt);
    if (NextSamplingRate) SamplingRate = *std::exchange(NextSamplingRate, std::nullopt);
    return true;
  }

  QList<TMessage> Errors;
  QList<TMessage> Questions;
  QList<TMessage> Informations;
  QList<TAnswer> Answers;               // the next answers of Confirm; Cancel when none is left
  std::optional<QString> NextOpenFile;  // the open dialog's answer; cancelled when none
  std::optional<QString> NextSaveFile;  // the save dialog's answer; cancelled when none
  QList<TFileDialog> FileDialogs;       // every file dialog shown, in order
  QList<QUrl> OpenedUrls;
  QList<TMessage> Documents;  // every document box shown
  bool BrowserOpens = true;  // what OpenUrl answers
  QList<TExporterFacts> ExporterShown;          // the facts each Exporter dialog opened with
  std::optional<TExporterFacts> NextExporter;  // the Exporter dialog's answer; cancelled when none
  QList<std::int64_t> SamplingRatesShown;       // the sFlow sampling rate each dialog opened with
  std::optional<std::int64_t> NextSamplingRate;  // the dialog's answer for it; kept when none
};

}  // namespace vandrel
