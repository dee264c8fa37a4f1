// Starts a program under a seccomp filter that answers the system calls
// named by number with an errno, or kills the process at the first of them,
// as a kernel without them (or one that must never see them) would.
// Usage: deny_syscalls NR[,NR...] ERRNO|kill PROGRAM [ARG...]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NR[,NR...] ERRNO|kill PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  std::vector<unsigned> numbers;
  for (const char* p = argv[1]; *p;) {
    char* end;
    numbers.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return 2;
  }
  const bool kill = std::strcmp(argv[2], "kill") == 0;
  const unsigned answer =
      kill ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ERRNO | (static_cast<unsigned>(std::atoi(argv[2])) & SECCOMP_RET_DATA);

  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (unsigned nr : numbers) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    std::perror("deny_syscalls: seccomp");
    return 2;
  }
  execv(argv[3], argv + 3);
  std::perror("deny_syscalls: execv");
  return 127;
}
