// Runs the window's command on a worker thread so that the window's own thread keeps painting
// and answering the desktop. The command (TForm1) is unchanged: it talks to a stand-in toolkit
// whose every operation is carried out on the window's thread, the worker waiting for those
// that answer (dialogs, boxes, folders) and not for those that only show (cursor, bar).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Toolkit.h"
#include "Unit1.h"

/// How the worker gets the window's thread to call TFormRunner::RunWindowTasks.
class IWindowThread {
public:
  virtual ~IWindowThread() = default;
  /// Called from the worker; the window's thread is to call RunWindowTasks soon after.
  virtual void WakeWindowThread() = 0;
};

class TFormRunner {
public:
  /// Toolkit, Desktop and WindowThread belong to the window and outlive the runner.
  TFormRunner(IToolkit& Toolkit, IDesktop& Desktop, IWindowThread& WindowThread,
              UnicodeString Password = TForm1::DefaultPassword());
  /// Stops a run after its current entry and waits for it; the window's thread must not be
  /// needed meanwhile (questions asked then are answered Cancel).
  ~TFormRunner();
  TFormRunner(const TFormRunner&) = delete;
  TFormRunner& operator=(const TFormRunner&) = delete;

  // Everything below is called on the window's thread.

  /// The button: the designed command, unless a run is going on (the button is off then).
  void Button1Click();
  /// Files opened with the program or dropped on the window, extracted one after another
  /// behind whatever runs now.
  void OpenFiles(const std::vector<UnicodeString>& Files);
  /// Whether a run is going on or waiting.
  bool Busy() const { return FBusy; }
  /// The window is asked to close: true when it may close now. Otherwise the run stops after
  /// its current entry, queued files are dropped, and OnIdle tells when that is done.
  bool RequestClose();
  /// Carries out the operations the worker handed over.
  void RunWindowTasks();
  /// Called when the last run has ended.
  void SetOnIdle(std::function<void()> Value) { FOnIdle = std::move(Value); }
  /// Desktop.CommandLineFiles(), opened as above.
  void OpenCommandLineFiles() { OpenFiles(FDesktop.CommandLineFiles()); }
  /// The command; its settings may be changed only while no run is going on.
  TForm1& Form() { return FForm; }

  /// From the worker (a question of the engine's own, such as the next disk of a set): runs Fn
  /// on the window's thread and waits; false, with Fn not run, when the window went away first.
  /// An error raised there is raised here.
  bool Send(std::function<void()> Fn);

private:
  class TWindowSide;
  struct TTask {
    std::function<void()> Run;
    bool Wait = false;
    bool Done = false;
    std::exception_ptr Error;
  };

  void Enqueue(std::function<void()> Job);
  void WorkerLoop();
  /// From the worker: runs Fn on the window's thread later, in order with every other task.
  void Post(std::function<void()> Fn);
  void Push(std::shared_ptr<TTask> Task);
  void RunsEnded();

  IToolkit& FToolkit;
  IDesktop& FDesktop;
  IWindowThread& FWindowThread;
  std::unique_ptr<TWindowSide> FStandIn;
  TForm1 FForm;
  std::function<void()> FOnIdle;
  bool FBusy = false;  // window's thread only

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FJobs;  // runs waiting for the worker
  int FOutstanding = 0;                     // runs queued or running
  std::deque<std::shared_ptr<TTask>> FTasks;  // for the window's thread, in order
  bool FShutdown = false;
  std::thread FWorker;  // last: started once the rest is built
};
