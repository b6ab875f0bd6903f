// Running the command-line tool as a process for the suites that check it: with standard output
// and standard error apart, or on a pseudo-terminal of its own that answers its questions.
#pragma once

#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

inline std::string CliTool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

struct CliOutcome {
  int Status = -1;
  std::string Out;  ///< standard output
  std::string Err;  ///< standard error
};

/// Runs the tool with Args (shell words) in Cwd. Standard input is Input, a shell redirection or
/// pipe prefix such as "</dev/null" or "cat x |" (piped: the tool sees a pipe, not a file).
inline CliOutcome RunCli(const std::string& Args, const std::string& Input = "</dev/null", const std::string& Cwd = {}) {
  TempDir io;
  std::string cmd = Quote(CliTool()) + " " + Args + " >" + Quote(io / "out") + " 2>" + Quote(io / "err");
  cmd = Input.size() && Input.back() == '|' ? Input + " " + cmd : cmd + " " + Input;
  ToolResult r = Run(cmd, Cwd);
  return {r.Status, ReadFileString(io / "out"), ReadFileString(io / "err")};
}

/// One question the terminal answers: when Await shows, Reply is typed.
struct TtyAnswer {
  std::string Await;
  std::string Reply;
};

/// The tool on a pseudo-terminal that is its controlling terminal, standard input, output and
/// error; each Await seen is answered with its Reply, in order. Output holds all it showed.
inline ToolResult RunOnTerminal(const std::vector<std::string>& Args, const std::vector<TtyAnswer>& Answers,
                                const std::string& Cwd = {}) {
  ToolResult res;
#ifdef _WIN32
  // No pseudo-terminal under headless Wine: the cases that need one are Linux-only.
  (void)Args, (void)Answers, (void)Cwd;
  res.Output = "no terminal under Wine";
  return res;
#else
  int master = -1;
  const std::string tool = CliTool();
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) {
    if (!Cwd.empty() && chdir(Cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>("ruzudozi")};
    for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  size_t step = 0, from = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the tool has ended and closed the terminal
      res.Output.append(buf, static_cast<size_t>(n));
    }
    while (step < Answers.size()) {
      const size_t at = res.Output.find(Answers[step].Await, from);
      if (at == std::string::npos) break;
      if (write(master, Answers[step].Reply.data(), Answers[step].Reply.size()) < 0) break;
      from = at + Answers[step].Await.size();
      ++step;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  res.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
#endif
}

// For the suites that compare runs of the tool: one against another, whole against damaged.

/// Every file below Root with its bytes.
inline std::map<std::string, std::string> FilesWithBytes(const std::string& Root) {
  std::map<std::string, std::string> m;
  for (const std::string& f : ListFiles(Root)) m[f] = ReadFileString(Root + "/" + f);
  return m;
}

/// What a run of the tool did: its output and status, and the files it left.
struct TCliRun {
  CliOutcome Outcome;
  std::map<std::string, std::string> Files;
};

/// The tool with Args, run in a folder of its own (so that the messages name the same paths)
/// with nothing on its input.
inline TCliRun RunIn(const std::string& Args) {
  TempDir cwd;
  TCliRun r;
  r.Outcome = RunCli(Args, "</dev/null", cwd.Path());
  r.Files = FilesWithBytes(cwd.Path());
  return r;
}

/// Two runs of the tool gave the same status, messages, output and files.
inline void ExpectSameRuns(const TCliRun& One, const TCliRun& Many) {
  EXPECT_EQ(Many.Outcome.Status, One.Outcome.Status);
  EXPECT_EQ(Many.Outcome.Err, One.Outcome.Err);
  EXPECT_TRUE(Many.Outcome.Out == One.Outcome.Out) << Many.Outcome.Out.size() << " / " << One.Outcome.Out.size();
  EXPECT_TRUE(Many.Files == One.Files);
}

/// From's bytes, changed by How, written to To.
inline void Damage(const std::string& From, const std::string& To,
                   const std::function<void(std::vector<uint8_t>&)>& How) {
  std::vector<uint8_t> b = ReadFileBytes(From);
  How(b);
  WriteFileBytes(To, b.data(), b.size());
}

}  // namespace testsupport
