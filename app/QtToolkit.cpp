#include "QtToolkit.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QStringList>

#include "AbUtils.h"
#include "Unit1.h"

namespace {

QString Q(const UnicodeString& S) { return QString::fromUtf16(S.data(), static_cast<qsizetype>(S.size())); }
UnicodeString FromQ(const QString& S) { return UnicodeString(reinterpret_cast<const char16_t*>(S.utf16()), S.size()); }

// The font of the window's description; fontconfig has no alias for it, IPA P Gothic is its
// metric-compatible stand-in.
const char16_t* const WindowFontName = u"ＭＳ Ｐゴシック";

// The window's one-character password for encrypted ZIP entries, kept as a setting.
UnicodeString StoredPassword() {
  QSettings settings(QStringLiteral("Ruzudozi"), QStringLiteral("ruzudozi-window"));
  return FromQ(settings.value(QStringLiteral("password"), Q(TForm1::DefaultPassword())).toString());
}

}  // namespace

QString DelphiFilterToQt(const QString& Filter) {
  QStringList parts = Filter.split(u'|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1].trimmed();
    if (patterns.isEmpty()) continue;
    QString list = patterns.split(u';', Qt::SkipEmptyParts).join(u' ');
    QString desc = parts[i].trimmed();
    out << (desc.isEmpty() ? QStringLiteral("(%1)").arg(list) : QStringLiteral("%1 (%2)").arg(desc, list));
  }
  return out.join(QStringLiteral(";;"));
}

void InstallWindowPlatformHooks() {
  QFont::insertSubstitution(Q(WindowFontName), QStringLiteral("IPAPGothic"));
  SetDiskPromptHook([](const UnicodeString& Caption, const UnicodeString& Text) {
    QWidget* owner = QApplication::activeWindow();
    return QMessageBox::question(owner, Q(Caption), Q(Text), QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
  });
}

TMainWindow::TMainWindow(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  QFont font(Q(WindowFontName));
  font.setPixelSize(12);
  setFont(font);
  resize(284, 112);

  FProgressBar1 = new QProgressBar(this);
  FProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  FProgressBar1->setRange(0, 100);
  FProgressBar1->setValue(0);
  FProgressBar1->setTextVisible(false);
  FProgressBar1->setGeometry(0, 96, 284, 16);

  FButton1 = new QPushButton(QStringLiteral("Button1"), this);
  FButton1->setObjectName(QStringLiteral("Button1"));
  FButton1->setGeometry(10, 8, 75, 25);
  setTabOrder(FProgressBar1, FButton1);

  FForm = std::make_unique<TForm1>(*this, StoredPassword());
  connect(FButton1, &QPushButton::clicked, this, [this] { FForm->Button1Click(); });
}

TMainWindow::~TMainWindow() = default;

void TMainWindow::resizeEvent(QResizeEvent* Event) {
  // ProgressBar1 is docked to the bottom edge.
  FProgressBar1->setGeometry(0, Event->size().height() - 16, Event->size().width(), 16);
  QWidget::resizeEvent(Event);
}

bool TMainWindow::RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) {
  QString filter = DelphiFilterToQt(Q(Filter));
  QString chosen;
  bool ok;
  if (FDialogOverride) {
    ok = FDialogOverride(filter, chosen);
  } else {
    QFileDialog dialog(this, QStringLiteral("Open an archive for modification"), QString(), filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    ok = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (ok) chosen = dialog.selectedFiles().first();
  }
  if (!ok || chosen.isEmpty()) return false;
  FileName = FromQ(QFileInfo(chosen).absoluteFilePath());
  return true;
}

UnicodeString TMainWindow::ExeFileName() { return FromQ(QCoreApplication::applicationFilePath()); }

UnicodeString TMainWindow::TempPath() { return SystemTempPath(); }

void TMainWindow::ForceDirectories(const UnicodeString& Dir) { TForm1::CreateFolderWithParents(Dir); }

void TMainWindow::SetBusyCursor(bool Busy) {
  if (Busy == FBusy) return;
  FBusy = Busy;
  if (Busy) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
}

void TMainWindow::SetProgress(int Position) {
  FProgressBar1->setValue(Position);
  // The command holds the event loop; paint the bar now.
  FProgressBar1->repaint();
}

void TMainWindow::ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) {
  if (FMessageOverride) {
    FMessageOverride(Q(Text), Q(Caption));
    return;
  }
  QMessageBox box(QMessageBox::Critical, Q(Caption), Q(Text), QMessageBox::Ok, this);
  box.exec();
}
