// Windows: a command's status is its exit code.
#pragma once
#define WIFEXITED(S) 1
#define WEXITSTATUS(S) (S)
