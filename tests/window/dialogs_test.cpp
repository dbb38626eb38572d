// The real file dialogs behind the window's dialog interface, answered by a test that acts on
// them once they show.
#include "window/dialogs.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>

namespace vandrel {

namespace {

const QString Filter = QStringLiteral("Netflow Simulation (*.vdx)");
const QString Suffix = QStringLiteral("vdx");

// Acts on the next modal widget of type T as soon as it shows, from inside the event loop that
// runs it. Gives up after about five seconds.
// Types Name into a file dialog's name field, as the user does, and presses its button.
void Choose(QFileDialog* dialog, const QString& name) {
  auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QVERIFY(edit);
  edit->setText(name);
  static_cast<QDialog*>(dialog)->accept();
}

template <class T>
void WhenShown(QObject* context, std::function<void(T*)> act) {
  auto* timer = new QTimer(context);
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, context, [timer, act, tries] {
    T* modal = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!modal && ++*tries < 500) return;
    timer->stop();
    timer->deleteLater();
    if (modal) act(modal);
  });
  timer->start(10);
}

}  // namespace

class TQtDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void saveDialogAddsTheSuffixAndAsksBeforeReplacing();
  void openDialogAcceptsANameThatDoesNotExist();
  void typedNameLeavesNoCompletionOverTheWindow();
  void saveQuestionNamesItsButtons();
};

namespace {

QtMessageHandler PreviousHandler = nullptr;

// The offscreen platform notes that it cannot fit a dialog's window to its content, nor raise a
// pop-up or let it grab the keyboard; that says nothing about the dialogs.
void DropOffscreenNote(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  static const QStringList notes{QStringLiteral("This plugin does not support propagateSizeHints()"),
                                 QStringLiteral("This plugin does not support raise()"),
                                 QStringLiteral("This plugin does not support grabbing the keyboard")};
  if (type == QtWarningMsg && notes.contains(text)) return;
  PreviousHandler(type, context, text);
}

}  // namespace

void TQtDialogsTest::init() {
  QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
  PreviousHandler = qInstallMessageHandler(DropOffscreenNote);
}

void TQtDialogsTest::cleanup() { qInstallMessageHandler(PreviousHandler); }

void TQtDialogsTest::saveDialogAddsTheSuffixAndAsksBeforeReplacing() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  TQtDialogs dialogs;

  WhenShown<QFileDialog>(
      this, [&dir](QFileDialog* dialog) { Choose(dialog, dir.filePath(QStringLiteral("plain"))); });
  QCOMPARE(dialogs.GetSaveFileName(nullptr, Filter, Suffix, QString()),
           std::optional<QString>(dir.filePath(QStringLiteral("plain.vdx"))));

  const QString existing = dir.filePath(QStringLiteral("exists.vdx"));
  {
    QFile file(existing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("kept");
  }
  for (const auto button : {QMessageBox::No, QMessageBox::Yes}) {
    QString asked;
    bool stayed = false;
    WhenShown<QFileDialog>(this, [&](QFileDialog* dialog) {
      QCOMPARE(dialog->nameFilters(), QStringList{Filter});
      WhenShown<QMessageBox>(this, [&asked, button](QMessageBox* box) {
        asked = box->text();
        box->button(button)->click();
      });
      Choose(dialog, dir.filePath(QStringLiteral("exists")));
      stayed = dialog->isVisible();
      if (stayed) dialog->reject();
    });
    const std::optional<QString> chosen = dialogs.GetSaveFileName(nullptr, Filter, Suffix, QString());
    QVERIFY2(asked.contains(QStringLiteral("exists.vdx")), qPrintable(asked));
    if (button == QMessageBox::No) {
      QVERIFY(stayed);  // for another name
      QCOMPARE(chosen, std::nullopt);
    } else {
      QCOMPARE(chosen, std::optional<QString>(existing));
    }
  }
  QFile file(existing);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(file.readAll(), QByteArray("kept"));  // replacing it is the caller's business
}

void TQtDialogsTest::openDialogAcceptsANameThatDoesNotExist() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  TQtDialogs dialogs;
  WhenShown<QFileDialog>(this, [&dir](QFileDialog* dialog) {
    Choose(dialog, dir.filePath(QStringLiteral("absent")));
  });
  QCOMPARE(dialogs.GetOpenFileName(nullptr, Filter, Suffix, QString()),
           std::optional<QString>(dir.filePath(QStringLiteral("absent.vdx"))));

  WhenShown<QFileDialog>(this, [](QFileDialog* dialog) { dialog->reject(); });
  QCOMPARE(dialogs.GetOpenFileName(nullptr, Filter, Suffix, QString()), std::nullopt);
}

// A name typed and taken with Return while the completion still looks for matches: nothing of
// the dialog comes up over the window afterwards to take the next click. The dialog starts in
// the folder it is given.
void TQtDialogsTest::typedNameLeavesNoCompletionOverTheWindow() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  for (const char* name : {"alpha.vdx", "alpine.vdx", "alps.vdx"}) {
    QFile file(dir.filePath(QString::fromLatin1(name)));
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  for (int k = 0; k < 2; ++k) {
    TQtDialogs dialogs;
    QString startedIn;
    WhenShown<QFileDialog>(this, [&](QFileDialog* dialog) {
      startedIn = dialog->directory().absolutePath();
      auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      QVERIFY(edit);
      QTest::keyClicks(edit, QStringLiteral("alpha.vdx"));
      QTest::keyClick(edit, Qt::Key_Return);
      if (dialog->isVisible()) QTest::keyClick(edit, Qt::Key_Return);  // the first closed a pop-up
    });
    const std::optional<QString> chosen =
        dialogs.GetOpenFileName(nullptr, Filter, Suffix, dir.path());
    QCOMPARE(chosen.value_or(QStringLiteral("(cancelled)")),
             dir.filePath(QStringLiteral("alpha.vdx")));
    QCOMPARE(startedIn, QDir(dir.path()).absolutePath());
    // Whatever the completion would still show has gone with the dialog.
    QTest::qWait(300);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
      QVERIFY2(!widget->isVisible(), widget->metaObject()->className());
    }
  }
}

// The question about unsaved changes keeps its text and names its buttons for what they do.
void TQtDialogsTest::saveQuestionNamesItsButtons() {
  const struct {
    QMessageBox::StandardButton button;
    TDialogs::TAnswer answer;
  } cases[] = {{QMessageBox::Save, TDialogs::TAnswer::Yes},
               {QMessageBox::Discard, TDialogs::TAnswer::No},
               {QMessageBox::Cancel, TDialogs::TAnswer::Cancel}};
  for (const auto& c : cases) {
    TQtDialogs dialogs;
    QString text;
    QStringList buttons;
    WhenShown<QMessageBox>(this, [&](QMessageBox* box) {
      text = box->text();
      for (const QAbstractButton* button : box->buttons()) buttons << button->text();
      box->button(c.button)->click();
    });
    QCOMPARE(dialogs.AskSave(nullptr, QStringLiteral("Vandrel"), QStringLiteral("Save changes?")),
             c.answer);
    QCOMPARE(text, QStringLiteral("Save changes?"));
    buttons.sort();
    QCOMPARE(buttons, QStringList({"&Save", "Cancel", "Do&n't Save"}));
  }
}

int RunQtDialogsTests(int argc, char** argv) {
  TQtDialogsTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "dialogs_test.moc"
