/*
 * Passes work both ways between the window's thread and one worker. A click or a list of files
 * becomes a job in FJobs, WorkerLoop runs the jobs one by one on FForm, and what the form asks of
 * its toolkit comes back through TWindowSide as tasks in FTasks, which RunWindowTasks carries out.
 * FMutex guards both queues, FOutstanding and FShutdown; FBusy needs no lock because it belongs to
 * the window's thread.
 */
#include "FormRunner.h"

#include <memory>

// The toolkit the command sees on the worker: each operation goes to the window's thread.
class TFormRunner::TWindowSide : public IToolkit, public IDesktop {
public:
  explicit TWindowSide(TFormRunner& Runner) : R(Runner) {}

  bool RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) override {
    bool ok = false;
    UnicodeString chosen;
    // The lambda may hold references to these locals because Send blocks until it has run; on
    // Cancel or shutdown FileName keeps its old value.
    if (!R.Send([&] { ok = R.FToolkit.RunOpenDialog(Filter, chosen); })) return false;
    if (ok) FileName = chosen;
    return ok;
  }
  UnicodeString ExeFileName() override {
    UnicodeString s;
    R.Send([&] { s = R.FToolkit.ExeFileName(); });
    return s;
  }
  UnicodeString TempPath() override {
    UnicodeString s;
    R.Send([&] { s = R.FToolkit.TempPath(); });
    return s;
  }
  void ForceDirectories(const UnicodeString& Dir) override {
    // There is no result to report a shutdown with, so it is raised; otherwise extraction would go
    // on without its folder.
    if (!R.Send([&] { R.FToolkit.ForceDirectories(Dir); })) throw Exception(U("The window has closed"));
  }
  void SetBusyCursor(bool Busy) override {
    // Busy is captured by value, since the task runs after this call has returned.
    R.Post([this, Busy] { R.FToolkit.SetBusyCursor(Busy); });
  }
  void SetProgress(int Position) override {
    R.Post([this, Position] { R.FToolkit.SetProgress(Position); });
  }
  void ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) override {
    R.Send([&] { R.FToolkit.ShowErrorBox(Text, Caption); });
  }
  bool AskPassword(const UnicodeString& ArchiveName, UnicodeString& Password) override {
    bool ok = false;
    UnicodeString typed;
    if (!R.Send([&] { ok = R.FDesktop.AskPassword(ArchiveName, typed); })) return false;
    if (ok) Password = typed;
    return ok;
  }
  void OpenFolder(const UnicodeString& Dir) override {
    R.Post([this, Dir] { R.FDesktop.OpenFolder(Dir); });
  }
  void SetButtonEnabled(bool Enabled) override {
    R.Post([this, Enabled] { R.FDesktop.SetButtonEnabled(Enabled); });
  }
  std::vector<UnicodeString> CommandLineFiles() override {
    std::vector<UnicodeString> files;
    R.Send([&] { files = R.FDesktop.CommandLineFiles(); });
    return files;
  }

private:
  TFormRunner& R;
};

TFormRunner::TFormRunner(IToolkit& Toolkit, IDesktop& Desktop, IWindowThread& WindowThread, UnicodeString Password)
    : FToolkit(Toolkit), FDesktop(Desktop), FWindowThread(WindowThread),
      FStandIn(std::make_unique<TWindowSide>(*this)), FForm(*FStandIn, std::move(Password), FStandIn.get()),
      FWorker([this] { WorkerLoop(); }) {}

TFormRunner::~TFormRunner() {
  FForm.RequestStop();
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // Set under the lock, so a worker about to wait on FChanged cannot miss the change.
    FShutdown = true;
    FJobs.clear();
  }
  FChanged.notify_all();
  FWorker.join();
}

void TFormRunner::Button1Click() {
  if (FBusy || FForm.StopRequested()) return;
  Enqueue([this] { FForm.Button1Click(); });
}

void TFormRunner::OpenFiles(const std::vector<UnicodeString>& Files) {
  if (FForm.StopRequested()) return;
  for (const UnicodeString& f : Files) Enqueue([this, f] { FForm.ExtractFile(f, TRunOrigin::Files); });
}

bool TFormRunner::RequestClose() {
  if (!FBusy) return true;
  FForm.RequestStop();
  std::lock_guard<std::mutex> lock(FMutex);
  // The running job stays counted: with one running and two queued, 3 - 2 leaves 1, which the
  // worker takes to 0 before it posts RunsEnded.
  FOutstanding -= static_cast<int>(FJobs.size());
  FJobs.clear();
  return false;
}

void TFormRunner::Enqueue(std::function<void()> Job) {
  if (!FBusy) {
    FBusy = true;
    FDesktop.SetButtonEnabled(false);
  }
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FJobs.push_back(std::move(Job));
    ++FOutstanding;
  }
  FChanged.notify_all();
}

void TFormRunner::WorkerLoop() {
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    FChanged.wait(lock, [this] { return FShutdown || !FJobs.empty(); });
    if (FShutdown) return;
    std::function<void()> job = std::move(FJobs.front());
    FJobs.pop_front();
    // The job calls Send and Post, which take FMutex themselves, so holding it here would
    // deadlock.
    lock.unlock();
    try {
      job();
    } catch (const std::exception&) {
      // An error outside the archive's own guarded steps (a dialog that failed) ends that run
      // only; the window goes on.
    }
    lock.lock();
    --FOutstanding;
    if (FOutstanding <= 0 && !FShutdown) {
      lock.unlock();
      Post([this] { RunsEnded(); });
      lock.lock();
    }
  }
}

void TFormRunner::RunsEnded() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // A run queued after the worker found the queue empty: not ended yet.
    if (FOutstanding > 0) return;
  }
  // A second notice can be in the queue: if a short run is queued and finishes before the first
  // notice is handled, the first ends the busy state and the next stops here.
  if (!FBusy) return;
  // Cleared before FOnIdle, so a callback that closes the window gets true from RequestClose.
  FBusy = false;
  FDesktop.SetButtonEnabled(true);
  if (FOnIdle) FOnIdle();
}

void TFormRunner::Push(std::shared_ptr<TTask> Task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // A queue that already holds tasks has a wake-up due or is being emptied by RunWindowTasks.
    wake = FTasks.empty();
    FTasks.push_back(std::move(Task));
  }
  // One wake-up per batch: RunWindowTasks empties the whole queue.
  if (wake) FWindowThread.WakeWindowThread();
}

// Must not be called on the window's thread, which would then wait for a task that it alone can
// run.
bool TFormRunner::Send(std::function<void()> Fn) {
  auto task = std::make_shared<TTask>();
  task->Run = std::move(Fn);
  task->Wait = true;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FShutdown) return false;
  }
  Push(task);
  std::unique_lock<std::mutex> lock(FMutex);
  // FChanged also announces new jobs, so waking up does not by itself mean that this task is done.
  FChanged.wait(lock, [&] { return task->Done || FShutdown; });
  // When the window went away first the task is never run: the window's thread runs no task
  // after shutdown.
  if (!task->Done) return false;
  if (task->Error) std::rethrow_exception(task->Error);
  return true;
}

void TFormRunner::Post(std::function<void()> Fn) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FShutdown) return;
  }
  auto task = std::make_shared<TTask>();
  task->Run = std::move(Fn);
  Push(std::move(task));
}

void TFormRunner::RunWindowTasks() {
  for (;;) {
    std::shared_ptr<TTask> task;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FTasks.empty() || FShutdown) return;
      task = FTasks.front();
      FTasks.pop_front();
    }
    if (!task->Wait) {
      task->Run();
      continue;
    }
    try {
      task->Run();
    } catch (...) {
      // Handed to the worker, which raises it where the operation was called.
      task->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(FMutex);
      // Done is set under the lock after Error, so the worker that sees Done also sees the error.
      task->Done = true;
    }
    FChanged.notify_all();
  }
}
