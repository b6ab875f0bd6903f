// Windows: a command's status is its exit code; nothing ends by a signal.
#pragma once
#define WIFEXITED(S) 1
#define WEXITSTATUS(S) (S)
#define WIFSIGNALED(S) 0
#define WTERMSIG(S) 0
