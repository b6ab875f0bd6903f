/*
 * Builds the window and carries out on its widgets what the command asks for. Clicks, drops and
 * command-line files go to FRunner, whose worker runs the command; its requests return through
 * WakeWindowThread and RunWindowTasks to the toolkit and desktop methods here. Those methods
 * therefore touch widgets on the window's thread, while WakeWindowThread and the disk prompt hook
 * can be entered from the worker. Closing during a run takes two passes: closeEvent refuses and
 * sets FCloseWhenIdle, then RunsEnded closes again.
 */
#include "QtToolkit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QThread>
#include <QUrl>

#include <cerrno>

#include "AbUtils.h"
#include "Unit1.h"

namespace {

// Both string types hold UTF-16, so the code units are copied as they are; the explicit length
// keeps any embedded null character.
QString Q(const UnicodeString& S) { return QString::fromUtf16(S.data(), static_cast<qsizetype>(S.size())); }
UnicodeString FromQ(const QString& S) { return UnicodeString(reinterpret_cast<const char16_t*>(S.utf16()), S.size()); }

// The font of the window's description; fontconfig has no alias for it, IPA P Gothic is its
// metric-compatible stand-in.
const char16_t* const WindowFontName = u"ＭＳ Ｐゴシック";

QSettings WindowSettings() { return QSettings(QStringLiteral("Ruzudozi"), QStringLiteral("ruzudozi-window")); }

// The window's one-character password for encrypted ZIP entries, kept as a setting.
UnicodeString StoredPassword() {
  // The default applies when the key is absent; a stored empty password stays empty.
  return FromQ(WindowSettings().value(QStringLiteral("password"), Q(TForm1::DefaultPassword())).toString());
}

// Keeps "not set" apart from false: without a value TForm1::OpensFolder decides by how the run was
// started.
std::optional<bool> StoredOpenFolder() {
  QSettings settings = WindowSettings();
  if (!settings.contains(QStringLiteral("open-folder"))) return std::nullopt;
  return settings.value(QStringLiteral("open-folder")).toBool();
}

QStringList LocalFiles(const QList<QUrl>& Urls) {
  QStringList files;
  for (const QUrl& url : Urls)
    if (url.isLocalFile()) files << QFileInfo(url.toLocalFile()).absoluteFilePath();
  return files;
}

std::vector<UnicodeString> ToUnicode(const QStringList& Files) {
  std::vector<UnicodeString> out;
  for (const QString& f : Files) out.push_back(FromQ(f));
  return out;
}

}  // namespace

// Takes the parts in pairs: "|*.gz;*.zip|" splits into an empty description, "*.gz;*.zip" and an
// empty rest, and gives "(*.gz *.zip)". The loop stops before the rest because it has no partner.
QString DelphiFilterToQt(const QString& Filter) {
  QStringList parts = Filter.split(u'|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1].trimmed();
    if (patterns.isEmpty()) continue;
    QString list = patterns.split(u';', Qt::SkipEmptyParts).join(u' ');
    QString desc = parts[i].trimmed();
    // The two-argument arg() fills both places in one pass, so a "%2" inside the description is
    // left alone.
    out << (desc.isEmpty() ? QStringLiteral("(%1)").arg(list) : QStringLiteral("%1 (%2)").arg(desc, list));
  }
  return out.join(QStringLiteral(";;"));
}

QStringList LocalFilesFromArguments(const QStringList& Arguments) {
  QStringList files;
  for (const QString& a : Arguments) {
    if (a.isEmpty()) continue;
    if (a.startsWith(QStringLiteral("file:"))) files << LocalFiles({QUrl(a)});
    else files << QFileInfo(a).absoluteFilePath();
  }
  return files;
}

void InstallWindowPlatformHooks() { QFont::insertSubstitution(Q(WindowFontName), QStringLiteral("IPAPGothic")); }

TMainWindow::TMainWindow(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  QFont font(Q(WindowFontName));
  // Pixels, not points, to match the controls' fixed pixel geometry.
  font.setPixelSize(12);
  setFont(font);
  resize(284, 112);
  setAcceptDrops(true);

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

  // Made after the controls, which the runner's calls reach through this window; it is passed
  // three times, as toolkit, desktop and window thread.
  FRunner = std::make_unique<TFormRunner>(*this, *this, *this, StoredPassword());
  // Set before any run can be queued, as the form's settings must not change during one.
  FRunner->Form().SetOpenFolder(StoredOpenFolder());
  FRunner->SetOnIdle([this] { RunsEnded(); });
  connect(FButton1, &QPushButton::clicked, this, [this] { FRunner->Button1Click(); });

  // The next disk of a spanned set is asked for by the engine on the worker.
  SetDiskPromptHook([this](const UnicodeString& Caption, const UnicodeString& Text) {
    // Stays false when Send gives up because the window is going away, so the engine gets the same
    // answer as for Cancel.
    bool ok = false;
    auto ask = [&] {
      ok = QMessageBox::question(this, Q(Caption), Q(Text), QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
    };
    // On the window's own thread Send would wait for itself, so the question is asked directly
    // there.
    if (QThread::currentThread() == thread()) ask();
    else FRunner->Send(ask);
    return ok;
  });
}

TMainWindow::~TMainWindow() {
  // The hook captures this window, so it must not stay installed after it.
  SetDiskPromptHook({});
  // Before the controls go: a run still going on ends after its entry.
  FRunner.reset();
  // The runner drops waiting tasks at shutdown, among them perhaps the one that turns the cursor
  // off, and an override cursor belongs to the whole application.
  if (FBusy) QApplication::restoreOverrideCursor();
}

void TMainWindow::WakeWindowThread() {
  // A queued call returns to the worker at once and runs from this window's event loop; Qt
  // discards it if the window is destroyed first.
  QMetaObject::invokeMethod(this, [this] { FRunner->RunWindowTasks(); }, Qt::QueuedConnection);
}

void TMainWindow::RunsEnded() {
  // The runner is no longer busy here, so this second closeEvent is let through.
  if (FCloseWhenIdle) close();
}

void TMainWindow::resizeEvent(QResizeEvent* Event) {
  // ProgressBar1 is docked to the bottom edge.
  FProgressBar1->setGeometry(0, Event->size().height() - 16, Event->size().width(), 16);
  QWidget::resizeEvent(Event);
}

void TMainWindow::closeEvent(QCloseEvent* Event) {
  // During a run the window stays until the entry being written is done, then closes.
  if (!FRunner->RequestClose()) {
    FCloseWhenIdle = true;
    Event->ignore();
    return;
  }
  QWidget::closeEvent(Event);
}

void TMainWindow::dragEnterEvent(QDragEnterEvent* Event) {
  // One local file is enough to accept the drag; dropEvent then leaves out other links, such as
  // web addresses.
  if (Event->mimeData()->hasUrls() && !LocalFiles(Event->mimeData()->urls()).isEmpty())
    Event->acceptProposedAction();
}

void TMainWindow::dropEvent(QDropEvent* Event) {
  QStringList files = LocalFiles(Event->mimeData()->urls());
  if (files.isEmpty()) return;
  Event->acceptProposedAction();
  OpenFiles(files);
}

void TMainWindow::OpenFiles(const QStringList& Files) { FRunner->OpenFiles(ToUnicode(Files)); }

bool TMainWindow::RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) {
  QString filter = DelphiFilterToQt(Q(Filter));
  QString chosen;
  bool ok;
  // The override receives the filter already in Qt's syntax, just as the dialog does.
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
  // A success with an empty name counts as Cancel, and FileName is left unchanged.
  if (!ok || chosen.isEmpty()) return false;
  FileName = FromQ(QFileInfo(chosen).absoluteFilePath());
  return true;
}

UnicodeString TMainWindow::ExeFileName() { return FromQ(QCoreApplication::applicationFilePath()); }

UnicodeString TMainWindow::TempPath() { return SystemTempPath(); }

void TMainWindow::ForceDirectories(const UnicodeString& Dir) {
  // An empty name also gives npos, so it fails here like one made of blanks. During a run, Send
  // carries the error back to the worker.
  if (Dir.find_first_not_of(u" \t") == UnicodeString::npos) throw EInOutError(U("Invalid folder name"), EINVAL);
  CreateDirectoryPath(ExpandFileName(Dir));
}

void TMainWindow::SetBusyCursor(bool Busy) {
  // Override cursors form a stack in Qt, so a repeated request is dropped to keep one restore for
  // each set. This FBusy is the cursor's state, not the runner's.
  if (Busy == FBusy) return;
  FBusy = Busy;
  if (Busy) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
}

// The window's thread is free during a run, so the bar paints itself.
void TMainWindow::SetProgress(int Position) { FProgressBar1->setValue(Position); }

void TMainWindow::ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) {
  if (FMessageOverride) {
    FMessageOverride(Q(Text), Q(Caption));
    return;
  }
  QMessageBox box(QMessageBox::Critical, Q(Caption), Q(Text), QMessageBox::Ok, this);
  // Blocks until the box is dismissed; the worker waits in Send meanwhile, so the next queued file
  // starts after that.
  box.exec();
}

bool TMainWindow::AskPassword(const UnicodeString& ArchiveName, UnicodeString& Password) {
  QInputDialog dialog(this);
  dialog.setObjectName(QStringLiteral("PasswordDialog"));
  dialog.setWindowTitle(QStringLiteral("Password"));
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setLabelText(QStringLiteral("Password for %1:").arg(QFileInfo(Q(ArchiveName)).fileName()));
  // The label holds a file name: never read it as markup.
  for (QLabel* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  // Password is written on acceptance alone. An accepted empty text returns true, and TForm1 then
  // treats it as declined.
  if (dialog.exec() != QDialog::Accepted) return false;
  Password = FromQ(dialog.textValue());
  return true;
}

void TMainWindow::OpenFolder(const UnicodeString& Dir) {
  if (FOpenFolderOverride) {
    FOpenFolderOverride(Q(Dir));
    return;
  }
  // fromLocalFile takes the path literally, so a "#" or "%" in a folder name, which comes from the
  // archive's name, does not change the target.
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(Dir)));
}

void TMainWindow::SetButtonEnabled(bool Enabled) { FButton1->setEnabled(Enabled); }

std::vector<UnicodeString> TMainWindow::CommandLineFiles() { return ToUnicode(LocalFilesFromArguments(FCommandLine)); }
