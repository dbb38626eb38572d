#include "windowfixture.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

namespace vandrel {

void TWindowFixture::CreateForm() {
  QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
  // Each window starts with nothing remembered.
  QVERIFY(!TForm1::SettingsFile().isEmpty());
  QSettings(TForm1::SettingsFile(), QSettings::IniFormat).clear();
  auto dialogs = std::make_unique<TFakeDialogs>();
  FDialogs = dialogs.get();
  FForm = std::make_unique<TForm1>(std::move(dialogs));
  FForm->show();
  FForm->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
}

void TWindowFixture::DestroyForm() {
  FForm.reset();
  FDialogs = nullptr;
}

QString TWindowFixture::Shown(const char* name) {
  QWidget* control = Control<QWidget>(name);
  if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText();
  return control->property("text").toString();
}

void TWindowFixture::SetFlows(const QStringList& lines) {
  {
    TFlowListGuard lock(FForm->FlowList().Lock);
    FForm->FlowList().LoadFromText(lines.join(QStringLiteral("\r\n")).toStdString());
  }
  FForm->RefreshFlowList();
}

void TWindowFixture::ClickItem(int row) {
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {},
                    List()->visualItemRect(List()->item(row)).center());
}

void TWindowFixture::ClickCheckBox(int row) {
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, List()->checkBoxRect(row).center());
}

void TWindowFixture::Click(const char* name) {
  QWidget* control = Control<QWidget>(name);
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) {
    control = spin->findChild<QLineEdit*>();
  }
  QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(4, control->height() / 2));
}

void TWindowFixture::TypeInto(const char* name, const QString& text) {
  Click(name);
  QWidget* control = Control<QWidget>(name);
  QTest::keyClick(control, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(control, Qt::Key_Backspace);
  QTest::keyClicks(control, text);
}

void TWindowFixture::Commit() {
  Click("Edit8");
  QVERIFY(!List()->hasFocus());
  ClickItem(List()->itemIndex());
}

void TWindowFixture::Trigger(const char* action) { Control<QAction>(action)->trigger(); }

}  // namespace vandrel
