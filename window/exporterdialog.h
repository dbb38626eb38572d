// The Exporter dialog: the facts a setup states about its exporter (flows/exporterfacts.h), which
// NetFlow v9 and IPFIX announce in options templates: the sampling interval, algorithm and v9
// sampler fields, the exporter's own address, sFlow's sampling rate, and the interface table
// (ifIndex, name, description, speed; rows added and removed with the buttons below it).
//
// The dialog edits a copy: SetFacts fills the controls, Facts reads them back as a file would
// hold them. OK closes it only when ExporterOptionsOf takes the facts; otherwise the error box
// (through the window's TDialogs) says which entry and field, and the dialog stays open. Every
// control carries an objectName for tests. Window thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>

#include "flows/exporterfacts.h"

class QComboBox;
class QLineEdit;
class QTableWidget;

namespace vandrel {

class TDialogs;

class TExporterDialog : public QDialog {
  Q_OBJECT

 public:
  // Dialogs is borrowed: the window's, for the error box.
  TExporterDialog(TDialogs& Dialogs, QWidget* Parent = nullptr);

  void SetFacts(const TExporterFacts& Facts);
  TExporterFacts Facts() const;
  // sFlow's sampling rate (the file's samplingrate): shown as the number it is; read back as a
  // number, or none when the field holds no whole number.
  void SetSamplingRate(std::int64_t Rate);
  std::optional<std::int64_t> SamplingRate() const;

  // What OK does: closes the dialog when the facts are good, or shows why not; whether it closed.
  bool TryAccept();

  // The interface table's columns.
  enum TColumn { ccIndex, ccName, ccDescription, ccSpeed, ccColumns };

 private:
  void AddInterface();
  void RemoveInterface();

  TDialogs& FDialogs;
  TExporterFacts FShown;  // the facts SetFacts showed: their words are kept where unchanged
  QLineEdit* FInterval = nullptr;
  QLineEdit* FSflowRate = nullptr;
  QComboBox* FAlgorithm = nullptr;
  QComboBox* FSampler = nullptr;
  QLineEdit* FNextHop = nullptr;
  QTableWidget* FTable = nullptr;
};

}  // namespace vandrel
