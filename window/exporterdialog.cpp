#include "window/exporterdialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "flows/setupcheck.h"
#include "flows/simfile.h"
#include "window/controls.h"
#include "window/dialogs.h"

namespace vandrel {

namespace {

// The file's single-byte text, as the window shows it (window/controls.h), trimmed when read.
QString Shown(const std::string& Text) { return FromText(Text); }
std::string Taken(const QString& Text) { return ToText(Text.trimmed()); }

// The algorithm combo's items and the words a file holds for them ("": not stated).
const char* const AlgorithmWords[] = {"", "deterministic", "random"};
const char* const SamplerWords[] = {"", "34+35", "table"};

// The combo items of a file's words: what ExporterOptionsOf reads them as (a word it refuses
// shows as the first item, and OK then refuses it unless another item is chosen).
int AlgorithmItem(const std::string& Word) {
  if (Word.empty()) return 0;
  TExporterFacts facts;
  facts.SamplingInterval = "1";
  facts.SamplingAlgorithm = Word;
  TExporterOptions options;
  if (ExporterOptionsOf(facts, options)) return 0;
  return options.SamplingAlgorithm == 2 ? 2 : 1;
}

int SamplerItem(const std::string& Word) {
  const auto fields = SamplerFieldsOf(Word);
  return fields ? static_cast<int>(*fields) : 0;
}

}  // namespace

TExporterDialog::TExporterDialog(TDialogs& Dialogs, QWidget* Parent)
    : QDialog(Parent), FDialogs(Dialogs) {
  setObjectName(QStringLiteral("ExporterDialog"));
  setWindowTitle(QStringLiteral("Exporter"));

  FInterval = new QLineEdit(this);
  FInterval->setObjectName(QStringLiteral("SamplingIntervalEdit"));
  FInterval->setPlaceholderText(QStringLiteral("not sampled"));
  FAlgorithm = new QComboBox(this);
  FAlgorithm->setObjectName(QStringLiteral("SamplingAlgorithmCombo"));
  FAlgorithm->addItems({QStringLiteral("deterministic (not stated)"),
                        QStringLiteral("deterministic"), QStringLiteral("random")});
  FSampler = new QComboBox(this);
  FSampler->setObjectName(QStringLiteral("SamplerCombo"));
  FSampler->addItems({QStringLiteral("SAMPLING_INTERVAL (34)"),
                      QStringLiteral("34 and SAMPLING_ALGORITHM (35)"),
                      QStringLiteral("sampler table (48, 49, 50)")});
  FSflowRate = new QLineEdit(this);
  FSflowRate->setObjectName(QStringLiteral("SflowSamplingEdit"));
  FSflowRate->setText(QString::number(TSimSettings{}.SamplingRate));
  FNextHop = new QLineEdit(this);
  FNextHop->setObjectName(QStringLiteral("NextHopEdit"));
  FNextHop->setPlaceholderText(QStringLiteral("none"));

  auto* sampling = new QFormLayout;
  sampling->addRow(QStringLiteral("Sampling, one packet in:"), FInterval);
  sampling->addRow(QStringLiteral("Algorithm:"), FAlgorithm);
  sampling->addRow(QStringLiteral("NetFlow v9 fields:"), FSampler);
  sampling->addRow(QStringLiteral("Own address (next hop):"), FNextHop);
  sampling->addRow(QStringLiteral("sFlow, one packet in:"), FSflowRate);
  // The text fields hold the file's single-byte text.
  for (QLineEdit* edit : {FInterval, FNextHop, FSflowRate}) {
    new TFieldValidator(TFieldValidator::TField::Text, edit);
  }

  FTable = new QTableWidget(0, ccColumns, this);
  FTable->setObjectName(QStringLiteral("InterfaceTable"));
  FTable->setHorizontalHeaderLabels({QStringLiteral("ifIndex"), QStringLiteral("Name"),
                                     QStringLiteral("Description"),
                                     QStringLiteral("Speed (bit/s)")});
  FTable->horizontalHeader()->setStretchLastSection(true);
  FTable->verticalHeader()->setVisible(false);
  auto* add = new QPushButton(QStringLiteral("Add"), this);
  add->setObjectName(QStringLiteral("AddInterfaceButton"));
  auto* remove = new QPushButton(QStringLiteral("Remove"), this);
  remove->setObjectName(QStringLiteral("RemoveInterfaceButton"));
  auto* rowButtons = new QHBoxLayout;
  rowButtons->addWidget(add);
  rowButtons->addWidget(remove);
  rowButtons->addStretch();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("ExporterButtons"));

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(sampling);
  layout->addWidget(new QLabel(QStringLiteral("Interfaces:"), this));
  layout->addWidget(FTable);
  layout->addLayout(rowButtons);
  layout->addWidget(buttons);

  connect(add, &QPushButton::clicked, this, &TExporterDialog::AddInterface);
  connect(remove, &QPushButton::clicked, this, &TExporterDialog::RemoveInterface);
  connect(buttons, &QDialogButtonBox::accepted, this, &TExporterDialog::TryAccept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TExporterDialog::SetFacts(const TExporterFacts& Facts) {
  FInterval->setText(Shown(Facts.SamplingInterval));
  // The file's own words ("1", "34", another letter case) show as the item they stand for, and
  // are kept as they were while that item stays chosen.
  FShown = Facts;
  FAlgorithm->setCurrentIndex(AlgorithmItem(Facts.SamplingAlgorithm));
  FSampler->setCurrentIndex(SamplerItem(Facts.Sampler));
  FNextHop->setText(Shown(Facts.NextHop));
  FTable->setRowCount(0);
  for (const TInterfaceEntry& entry : Facts.Interfaces) {
    const int row = FTable->rowCount();
    FTable->insertRow(row);
    FTable->setItem(row, ccIndex, new QTableWidgetItem(Shown(entry.Index)));
    FTable->setItem(row, ccName, new QTableWidgetItem(Shown(entry.Name)));
    FTable->setItem(row, ccDescription, new QTableWidgetItem(Shown(entry.Description)));
    FTable->setItem(row, ccSpeed, new QTableWidgetItem(Shown(entry.Speed)));
  }
}

TExporterFacts TExporterDialog::Facts() const {
  TExporterFacts facts;
  facts.SamplingInterval = Taken(FInterval->text());
  const int algorithm = std::max(FAlgorithm->currentIndex(), 0);
  facts.SamplingAlgorithm = algorithm == AlgorithmItem(FShown.SamplingAlgorithm)
                                ? FShown.SamplingAlgorithm
                                : AlgorithmWords[algorithm];
  const int sampler = std::max(FSampler->currentIndex(), 0);
  facts.Sampler = sampler == SamplerItem(FShown.Sampler) ? FShown.Sampler : SamplerWords[sampler];
  facts.NextHop = Taken(FNextHop->text());
  const auto cell = [this](int Row, int Column) {
    const QTableWidgetItem* item = FTable->item(Row, Column);
    return item == nullptr ? std::string() : Taken(item->text());
  };
  for (int row = 0; row < FTable->rowCount(); ++row) {
    facts.Interfaces.push_back(
        {cell(row, ccIndex), cell(row, ccName), cell(row, ccSpeed), cell(row, ccDescription)});
  }
  return facts;
}

void TExporterDialog::SetSamplingRate(std::int64_t Rate) {
  FSflowRate->setText(QString::number(Rate));
}

std::optional<std::int64_t> TExporterDialog::SamplingRate() const {
  bool ok = false;
  const qlonglong rate = FSflowRate->text().trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(rate);
}

bool TExporterDialog::TryAccept() {
  TExporterOptions options;
  if (const auto problem = ExporterOptionsOf(Facts(), options)) {
    FDialogs.ShowError(this, windowTitle(), Shown(*problem));
    return false;
  }
  const std::optional<std::int64_t> rate = SamplingRate();
  if (!rate) {
    FDialogs.ShowError(this, windowTitle(),
                       QStringLiteral("The sFlow sampling rate \"%1\" is no whole number.")
                           .arg(FSflowRate->text().trimmed()));
    return false;
  }
  if (const auto problem = CheckSamplingRate(*rate, "The sFlow sampling rate")) {
    FDialogs.ShowError(this, windowTitle(), Shown(*problem));
    return false;
  }
  accept();
  return true;
}

void TExporterDialog::AddInterface() {
  // The next ifIndex after the largest in the table, as routers number them.
  qulonglong next = 1;
  for (int row = 0; row < FTable->rowCount(); ++row) {
    const QTableWidgetItem* item = FTable->item(row, ccIndex);
    bool ok = false;
    const qulonglong index = item == nullptr ? 0 : item->text().toULongLong(&ok);
    if (ok && index >= next) next = index + 1;
  }
  const int row = FTable->rowCount();
  FTable->insertRow(row);
  FTable->setItem(row, ccIndex, new QTableWidgetItem(QString::number(next)));
  for (int column = ccName; column < ccColumns; ++column) {
    FTable->setItem(row, column, new QTableWidgetItem);
  }
  FTable->setCurrentCell(row, ccName);
}

void TExporterDialog::RemoveInterface() {
  const int row = FTable->currentRow();
  if (row >= 0) FTable->removeRow(row);
}

}  // namespace vandrel
